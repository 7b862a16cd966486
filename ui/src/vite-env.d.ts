/// <reference types="vite/client" />
declare module '*.m4a' {
  const url: string;
  export default url;
}
