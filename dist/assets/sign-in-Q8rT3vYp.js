export const signIn=true;
