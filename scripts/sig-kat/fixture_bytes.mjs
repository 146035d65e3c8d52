// The byte helpers both fixture writers use: hex and text forms, joining,
// deterministic key material and the hybrid signature's message frame.
export const hex = (b) => Buffer.from(b).toString('hex');
export const text = (s) => new TextEncoder().encode(s);
export const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
};
// Deterministic bytes: SHAKE would do, but a counter pattern is enough here.
export const bytes = (n, tag) => Uint8Array.from({ length: n }, (_, i) => (i * 131 + tag * 17 + 7) & 0xff);
const zero = new Uint8Array([0]);
export const frame = (algorithm, context, payload) =>
  concat(text('pelora-hybrid-sig-v1'), zero, text(algorithm), zero, text(context), zero, payload);
