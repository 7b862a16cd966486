export const app = "info";
