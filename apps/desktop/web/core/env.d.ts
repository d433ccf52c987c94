// The build settings the page reads from import.meta.env.
interface ImportMetaEnv {
  /** The chat server's base address; the default one when empty. */
  readonly VITE_VELMIO_API_BASE?: string;
}
