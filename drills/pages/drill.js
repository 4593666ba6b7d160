// Shared by the drill pages; the drill server serves it beside page.html.

// One JSON line into report.jsonl beside the server, which the drill reads.
async function report(o) {
  await fetch("/report", { method: "POST", body: JSON.stringify(o) });
}

// Resolves once the drill has created go.txt beside the server, so the page
// starts its work only when the drill has taken its "before" figures.
async function waitGo() {
  for (;;) {
    const r = await fetch("/go.txt", { cache: "no-store" }).catch(() => null);
    if (r && r.ok) return;
    await new Promise((f) => setTimeout(f, 100));
  }
}
