// Frames for the views whose screens are built separately: each takes the
// properties the shell hands its screen, so the screen can drop in.
import { BrandMark } from "../components/icons";

export function SignInPlaceholder({ onSignedIn }: { onSignedIn: () => void }) {
  return (
    <div className="app signin">
      <section className="signin-card">
        <BrandMark size={44} />
        <h1 className="brand-name">Brumlet</h1>
        <p>Sign in to use Brumlet's tools.</p>
        <button type="button" className="btn btn-secondary" onClick={onSignedIn}>
          Check again
        </button>
      </section>
    </div>
  );
}

export function PlaceholderView({ title }: { title: string }) {
  return (
    <section className="narrow">
      <h1>{title}</h1>
    </section>
  );
}

interface UpdateBarProps {
  version: string;
  onLater: () => void;
  onDismiss: () => void;
}

export function UpdateBar({ version, onLater, onDismiss }: UpdateBarProps) {
  return (
    <div className="update-bar" role="status">
      <span>Brumlet {version} is available.</span>
      <button type="button" className="btn btn-small btn-secondary" onClick={onLater}>
        Later, in Settings
      </button>
      <button type="button" className="btn btn-small btn-ghost" onClick={onDismiss}>
        Not now
      </button>
    </div>
  );
}
