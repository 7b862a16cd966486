export const restart = "relaunch";
