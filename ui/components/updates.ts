// The automatic update check of the shell view. The updater's page side
// (its check, install and restart) plugs in here; until it does, no check
// finds an update.
export interface UpdateInfo {
  version: string;
  notes: string;
}

export async function checkForUpdate(): Promise<UpdateInfo | null> {
  return null;
}
