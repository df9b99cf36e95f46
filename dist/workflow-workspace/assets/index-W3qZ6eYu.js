export const workflows=true;
