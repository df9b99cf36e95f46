export const companion=true;
