// Node's URL (the WHATWG URL Standard) as the oracle of the URL table: reads
// a JSON array of texts on standard input and prints, per text, its href or
// null when Node refuses it.
const chunks = [];
process.stdin.on("data", (c) => chunks.push(c));
process.stdin.on("end", () => {
  const inputs = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  const out = inputs.map((text) => {
    try {
      return new URL(text).href;
    } catch {
      return null;
    }
  });
  process.stdout.write(JSON.stringify(out));
});
