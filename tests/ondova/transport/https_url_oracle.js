// The transports' HTTPS base URL rule written over Node's URL (the WHATWG
// URL Standard), as the oracle of normalize_https_url: reads a JSON array of
// texts on standard input and prints, per text, the normalized base URL or
// null. The rule: https only; no user information; a host that is not
// localhost, an IPv4 address of 127.0.0.0/8, ::1 or 10.0.2.2; path, query and
// fragment dropped; no trailing "/".
const chunks = [];
process.stdin.on("data", (c) => chunks.push(c));
process.stdin.on("end", () => {
  const inputs = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  const out = inputs.map((text) => {
    let url;
    try {
      url = new URL(text.trim());
    } catch {
      return null;
    }
    if (url.protocol !== "https:" || url.hostname === "") return null;
    if (url.username !== "" || url.password !== "") return null;
    const host = url.hostname.replace(/^\[/, "").replace(/\]$/, "");
    if (host.toLowerCase() === "localhost" || host === "::1" || host === "10.0.2.2") return null;
    if (/^127\.\d+\.\d+\.\d+$/.test(host)) return null;
    url.pathname = "/";
    url.search = "";
    url.hash = "";
    return url.href.replace(/\/+$/, "");
  });
  process.stdout.write(JSON.stringify(out));
});
