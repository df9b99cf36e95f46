(function(){var t=localStorage.getItem("theme");if(t)document.documentElement.dataset.theme=t;})();
