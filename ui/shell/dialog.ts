import { invoke } from "./core";

export interface OpenOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
}

// Text for one chosen item, null when the user cancels.
export function open(options: OpenOptions): Promise<unknown> {
  return invoke<unknown>("plugin:dialog|open", { options });
}
