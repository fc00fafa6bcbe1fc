// The row and section frames the Settings and Account screens share.
import type { ReactNode } from "react";

interface RowProps {
  title: ReactNode;
  help?: ReactNode;
  id?: string;
  children?: ReactNode;
}

export function Row({ title, help, id, children }: RowProps) {
  return (
    <div className="setting-row" id={id}>
      <div className="setting-text">
        <b>{title}</b>
        {help !== undefined && <span>{help}</span>}
      </div>
      {children}
    </div>
  );
}

export function Section({ heading, children }: { heading: string; children: ReactNode }) {
  return (
    <section className="settings-group">
      <h2>{heading}</h2>
      {children}
    </section>
  );
}
