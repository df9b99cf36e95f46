import "./loading-B2xW1kLm.js";document.getElementById("root").textContent="Brevaro Lyceo";
