// The one Settings row another screen asked to bring into view. It lives
// outside every screen so it survives until the Settings screen loads.
let pending: string | null = null;

export function requestSettingFocus(id: string): void {
  pending = id;
}

// Hands the pending id over once; the next call answers null.
export function takeSettingFocus(): string | null {
  const id = pending;
  pending = null;
  return id;
}
