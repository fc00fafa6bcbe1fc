// Frames for the views whose screens are built separately: each takes the
// properties the shell hands its screen, so the screen can drop in.
export function PlaceholderView({ title }: { title: string }) {
  return (
    <section className="narrow">
      <h1>{title}</h1>
    </section>
  );
}
