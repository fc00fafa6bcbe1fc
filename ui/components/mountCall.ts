import { useEffect, useRef } from "react";

// Asks once per mount, also when strict mode runs the effect twice, and
// drops an answer that arrives after the screen is gone.
export function useMountCall<T>(call: () => Promise<T>, onAnswer: (value: T) => void, onFailure: (failure: unknown) => void) {
  const asked = useRef<Promise<T> | null>(null);
  useEffect(() => {
    if (asked.current === null) asked.current = call();
    let live = true;
    asked.current.then(
      (value) => {
        if (live) onAnswer(value);
      },
      (failure: unknown) => {
        if (live) onFailure(failure);
      },
    );
    return () => {
      live = false;
    };
  }, []);
}
