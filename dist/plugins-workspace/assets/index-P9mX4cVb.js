export const plugins=true;
