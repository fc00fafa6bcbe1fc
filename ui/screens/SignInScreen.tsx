// The whole window while signed out: a device sign-in finished in the
// browser, or with a code e-mailed to an address typed here. Both routes
// count the request down and poll it, so a sign-in finished in a browser
// also ends the code route. Ticks and late answers act on the state current
// when they arrive, which is why the state is mirrored in a ref.
import { useEffect, useId, useLayoutEffect, useRef, useState, type FormEvent, type ReactElement } from "react";
import { backend } from "../backend/facade";
import type { SignInStart } from "../backend/types";
import { viewHeading } from "../components/focusKeeper";
import { errorText } from "../components/format";
import { BrandMark } from "../components/icons";
import { busyButton, LiveLine } from "../components/live";
import { SignInUpdateLine } from "../components/SignInUpdateLine";
import "../styles/signin.css";

export type SignInState =
  | { s: "intro" }
  | { s: "starting" }
  | { s: "waiting"; started: SignInStart; secondsLeft: number; stalled: string | null }
  | { s: "email"; started: SignInStart; sending: boolean; error: string | null }
  | { s: "code"; started: SignInStart; email: string; busy: boolean; error: string | null }
  | { s: "expired" }
  | { s: "error"; message: string };

const tickMs = 1_000;
const pollMs = 3_000;
const stallAfter = 4;
const noCodes =
  "Codes are not available at the moment. Use “Continue in your browser” instead; the sign-in link still works.";
const emailPattern = /^[^\s@]+@[^\s@]+\.[^\s@]{2,}$/;

export function formatCountdown(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

export function copyToClipboard(text: string): void {
  try {
    navigator.clipboard?.writeText(text).catch(() => undefined);
  } catch {
    // A refused clipboard is no reason to disturb the screen.
  }
}

export function stripScheme(address: string): string {
  return address.replace(/^https?:\/\//, "");
}

const lifetimeOf = (started: SignInStart) =>
  typeof started.expiresInSeconds === "number" && started.expiresInSeconds > 0 ? started.expiresInSeconds : 900;

export function SignInScreen({ onSignedIn }: { onSignedIn: () => void }) {
  const [state, setStateView] = useState<SignInState>({ s: "intro" });
  const current = useRef<SignInState>(state);
  const timers = useRef<ReturnType<typeof setInterval>[]>([]);
  // The request's end as a moment, so leaving the waiting view and coming
  // back does not buy it more time.
  const expiresAt = useRef(0);
  const signedIn = useRef(onSignedIn);
  signedIn.current = onSignedIn;

  const setState = (next: SignInState) => {
    current.current = next;
    setStateView(next);
  };

  const clearTimers = () => {
    for (const timer of timers.current) clearInterval(timer);
    timers.current = [];
  };

  const secondsUntilExpiry = () => Math.round((expiresAt.current - Date.now()) / 1000);

  const startTimers = (started: SignInStart) => {
    clearTimers();
    expiresAt.current = Date.now() + lifetimeOf(started) * 1000;
    const countdown = setInterval(() => {
      const now = current.current;
      if (now.s !== "waiting") return;
      const left = secondsUntilExpiry();
      setState(left <= 0 ? { s: "expired" } : { ...now, secondsLeft: left });
    }, tickMs);
    // Polls overlap when the service is slow; they share one failure count.
    const run = { failures: 0 };
    const poller = setInterval(() => {
      backend.pollSignIn().then(
        (answer) => {
          run.failures = 0;
          const now = current.current;
          if (now.s === "waiting" && now.stalled !== null) setState({ ...now, stalled: null });
          if (answer?.status === "authorised") {
            clearTimers();
            signedIn.current();
          } else if (answer?.status === "expired") {
            clearTimers();
            if (current.current.s !== "code") setState({ s: "expired" });
          }
        },
        (failure) => {
          run.failures += 1;
          if (run.failures === stallAfter && navigator.onLine) void backend.reportProblem("sign-in", "poll-failed");
          const now = current.current;
          if (run.failures >= stallAfter && now.s === "waiting") setState({ ...now, stalled: errorText(failure) });
        },
      );
    }, pollMs);
    timers.current = [countdown, poller];
  };

  useEffect(() => clearTimers, []);

  const startBrowserRoute = async () => {
    setState({ s: "starting" });
    try {
      const started = await backend.startSignIn();
      setState({ s: "waiting", started, secondsLeft: lifetimeOf(started), stalled: null });
      startTimers(started);
    } catch (failure) {
      setState({ s: "error", message: errorText(failure) });
      if (navigator.onLine) void backend.reportProblem("sign-in", "start-failed");
    }
  };

  const startCodeRoute = async (started?: SignInStart) => {
    if (started) {
      setState({ s: "email", started, sending: false, error: null });
      return;
    }
    setState({ s: "starting" });
    try {
      const answer = await backend.startSignIn(false);
      setState({ s: "email", started: answer, sending: false, error: null });
      startTimers(answer);
    } catch (failure) {
      setState({ s: "error", message: errorText(failure) });
    }
  };

  const requestCode = async (started: SignInStart, email: string, similar: boolean, broader: boolean) => {
    setState({ s: "email", started, sending: true, error: null });
    try {
      const answer = await backend.requestEmailCode(email, similar, broader);
      if (answer?.delivered === false) setState({ s: "email", started, sending: false, error: noCodes });
      else setState({ s: "code", started, email, busy: false, error: null });
    } catch (failure) {
      setState({ s: "email", started, sending: false, error: errorText(failure) });
    }
  };

  const submitCode = async (started: SignInStart, email: string, code: string) => {
    setState({ s: "code", started, email, busy: true, error: null });
    try {
      await backend.submitEmailCode(email, code);
      clearTimers();
      signedIn.current();
    } catch (failure) {
      setState({ s: "code", started, email, busy: false, error: errorText(failure) });
    }
  };

  const backToWaiting = (started: SignInStart) => {
    const left = secondsUntilExpiry();
    setState(left <= 0 ? { s: "expired" } : { s: "waiting", started, secondsLeft: left, stalled: null });
  };

  // The card's parts, keyed, so the lines that tell an outcome stay the same
  // elements from one step to the next: a request that expires is said by
  // the line that was there while it waited, a failed start by the line that
  // was there while it started.
  const expiredLine = (
    <LiveLine key="expired" role="status" look="signin-lead">
      {state.s === "expired" ? "That sign-in request expired." : null}
    </LiveLine>
  );
  const startError = (
    <LiveLine key="start-error" role="alert" look="signin-error">
      {state.s === "error" ? state.message : null}
    </LiveLine>
  );
  const tryAgain = (
    <button key="try-again" type="button" className="btn btn-primary" onClick={() => void startBrowserRoute()}>
      Try again
    </button>
  );

  const card = (): ReactElement[] => {
    switch (state.s) {
      case "intro":
        return [
          <p key="lead" className="signin-lead">
            Create a free account to get started. It takes about thirty seconds, and there is nothing to pay.
          </p>,
          startError,
          <button key="browser" type="button" className="btn btn-primary" onClick={() => void startBrowserRoute()}>
            Continue in your browser
          </button>,
          <button key="code" type="button" className="btn btn-ghost" onClick={() => void startCodeRoute()}>
            Email me a code instead
          </button>,
          <p key="note" className="signin-note">
            The browser route opens a page where you enter your email and get a sign-in link. The code route keeps you
            here: we email a six-digit code and you type it in below. No password either way.
          </p>,
        ];
      case "starting":
        return [
          <p key="lead" className="signin-lead">
            Just a moment…
          </p>,
          startError,
        ];
      case "waiting": {
        const { started } = state;
        return [
          <div key="spinner" className="signin-spinner" aria-hidden="true" />,
          <p key="lead" className="signin-lead">
            Waiting for you to finish in the browser…
          </p>,
          <p key="note" className="signin-note">
            Enter your email there and click the link we send you. This window signs in on its own, so you can leave it
            alone.
          </p>,
          ...(typeof started.userCode === "string" && started.userCode !== ""
            ? [
                <div key="pairing" className="signin-pairing">
                  <p className="signin-pairing-label">
                    Browser didn’t open? Go to <b>{stripScheme(started.pairingUrl ?? "")}</b> on any device and enter:
                  </p>
                  <div className="signin-pairing-code">{started.userCode}</div>
                </div>,
              ]
            : []),
          <LiveLine key="stalled" role="status" look="signin-stalled">
            {state.stalled !== null && (
              <>
                <b>We can’t reach Brumlet’s servers.</b> Still trying, and it will pick up on its own if this is a blip.
                If it persists, the reason given is: {state.stalled}
              </>
            )}
          </LiveLine>,
          <p key="countdown" className="signin-countdown">
            This request expires in {formatCountdown(state.secondsLeft)}
          </p>,
          <button key="copy" type="button" className="btn btn-ghost" onClick={() => copyToClipboard(started.verifyUrl)}>
            Copy the sign-in link
          </button>,
          ...(started.emailCodes === true
            ? [
                <button key="code" type="button" className="btn btn-ghost" onClick={() => void startCodeRoute(started)}>
                  Email me a code instead
                </button>,
              ]
            : []),
        ];
      }
      case "email": {
        const { started } = state;
        return [
          <SignInEmailForm
            key="email"
            sending={state.sending}
            error={state.error}
            onSubmit={(email, similar, broader) => void requestCode(started, email, similar, broader)}
            onBack={() => backToWaiting(started)}
          />,
        ];
      }
      case "code": {
        const { started, email } = state;
        return [
          <SignInCodeForm
            key="code-form"
            email={email}
            busy={state.busy}
            error={state.error}
            onSubmit={(code) => void submitCode(started, email, code)}
            onBack={() => setState({ s: "email", started, sending: false, error: null })}
          />,
        ];
      }
      case "expired":
        return [
          startError,
          <p key="note" className="signin-note">
            Requests last 15 minutes for security. Starting again takes a moment.
          </p>,
          tryAgain,
        ];
      case "error":
        return [
          <p key="lead" className="signin-lead">
            Sign-in couldn’t start.
          </p>,
          startError,
          tryAgain,
        ];
    }
  };

  return (
    <div className="signin">
      <section className="signin-card">
        {[
          <BrandMark key="brand" size={52} />,
          <h1 key="heading" {...viewHeading}>
            Brumlet
          </h1>,
          expiredLine,
          ...card(),
        ]}
      </section>
      <SignInUpdateLine />
      <p className="signin-legal">
        Marketing emails are optional and never required to use Brumlet. Your files are scanned on this device. File
        names, paths and contents are never uploaded. Brumlet sends anonymous usage statistics so we can see which tools
        get used, which you can switch off in Settings.
      </p>
    </div>
  );
}

interface EmailFormProps {
  sending: boolean;
  error: string | null;
  onSubmit: (email: string, similar: boolean, broader: boolean) => void;
  onBack: () => void;
}

export function SignInEmailForm({ sending, error, onSubmit, onBack }: EmailFormProps) {
  const [address, setAddress] = useState("");
  const [similar, setSimilar] = useState(true);
  const [broader, setBroader] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  // Counts refused addresses, so the same message is said at each.
  const [refusals, setRefusals] = useState(0);

  // The browser's own e-mail check runs first; this one is stricter about
  // the part after the "@".
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (sending) return;
    const trimmed = address.trim();
    if (!emailPattern.test(trimmed)) {
      setMessage("Please enter a valid email address.");
      setRefusals((count) => count + 1);
      return;
    }
    setMessage(null);
    onSubmit(trimmed, similar, broader);
  };

  const shown = message ?? error;
  return (
    <form className="signin-form" onSubmit={submit}>
      <p className="signin-lead">Where should we send your code?</p>
      <label className="signin-label" htmlFor="signin-email">
        Email address
      </label>
      <input
        id="signin-email"
        className="signin-input"
        type="email"
        autoComplete="email"
        autoFocus
        placeholder="you@example.com"
        value={address}
        onChange={(event) => setAddress(event.target.value)}
      />
      <div className="signin-consent">
        <label className="signin-check">
          <input type="checkbox" checked={similar} onChange={(event) => setSimilar(event.target.checked)} />
          <span>
            Email me occasional updates about Brumlet and similar Quorvane tools. <i>You can opt out at any time.</i>
          </span>
        </label>
        <label className="signin-check">
          <input type="checkbox" checked={broader} onChange={(event) => setBroader(event.target.checked)} />
          <span>
            Email me broader marketing and product news. <i>Off unless you tick it.</i>
          </span>
        </label>
      </div>
      <LiveLine role="alert" look="signin-error" turn={refusals}>
        {shown}
      </LiveLine>
      <button type="submit" className="btn btn-primary" {...busyButton(sending)}>
        {sending ? "Sending…" : "Email me a code"}
      </button>
      <button type="button" className="btn btn-ghost" onClick={onBack}>
        Back
      </button>
    </form>
  );
}

interface CodeFormProps {
  email: string;
  busy: boolean;
  error: string | null;
  onSubmit: (code: string) => void;
  onBack: () => void;
}

export function SignInCodeForm({ email, busy, error, onSubmit, onBack }: CodeFormProps) {
  const [typed, setTyped] = useState("");
  const errorId = useId();
  const field = useRef<HTMLInputElement>(null);
  const submitButton = useRef<HTMLButtonElement>(null);
  const digits = typed.replace(/[^0-9]/g, "");
  const valid = digits.length === 6;

  // Each refusal empties the field, also when its text repeats the last one:
  // the error is cleared while the code is checked, so the alert says each
  // refusal. Sign in, disabled by the empty field, hands the focus to the
  // field first.
  useLayoutEffect(() => {
    if (error === null) return;
    const focused = document.activeElement;
    if (focused === null || focused === document.body || focused === submitButton.current) field.current?.focus();
    setTyped("");
  }, [error]);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (valid && !busy) onSubmit(digits);
  };

  return (
    <form className="signin-form" onSubmit={submit}>
      <p className="signin-lead">Enter the code we sent to {email}</p>
      <p className="signin-note">
        It is six digits, and works once. The link in the same email does the same thing if you would rather click it.
      </p>
      <input
        className="signin-input signin-code-input"
        type="text"
        inputMode="numeric"
        autoComplete="one-time-code"
        autoFocus
        maxLength={12}
        placeholder="123 456"
        aria-label="Six-digit code"
        aria-invalid={error !== null ? true : undefined}
        aria-describedby={error !== null ? errorId : undefined}
        ref={field}
        value={typed}
        onChange={(event) => setTyped(event.target.value.slice(0, 12))}
      />
      <LiveLine role="alert" look="signin-error" id={errorId}>
        {error}
      </LiveLine>
      <button type="submit" className="btn btn-primary" ref={submitButton} disabled={!valid} {...busyButton(busy)}>
        {busy ? "Checking…" : "Sign in"}
      </button>
      <button type="button" className="btn btn-ghost" onClick={onBack}>
        Use a different address
      </button>
    </form>
  );
}
