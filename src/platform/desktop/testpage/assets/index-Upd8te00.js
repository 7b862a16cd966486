export const update = "check";
