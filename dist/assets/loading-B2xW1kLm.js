export const loading=true;
