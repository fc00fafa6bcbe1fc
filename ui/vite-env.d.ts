/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_BRUMLET_TEST_HOOKS?: string;
  readonly VITE_BRUMLET_SUPPORT_EMAIL?: string;
}
