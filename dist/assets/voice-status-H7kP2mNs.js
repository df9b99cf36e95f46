export const voiceStatus=true;
