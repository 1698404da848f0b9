// How the provider setup's stored words read in the interface: the status
// and the sign-in method, shared by the provider setup and the workspace
// overview.
export const STATUS_LABELS: Readonly<Record<string, string>> = {
  not_configured: "Not configured",
  stored_unverified: "Stored, not verified",
  oauth_pending: "Sign-in in progress",
  oauth_connected: "Signed in",
  oauth_error: "Sign-in failed",
  verified: "Verified",
  skipped: "Skipped",
};

export const METHODS: ReadonlyArray<{ value: string; label: string }> = [
  { value: "api_key", label: "API key" },
  { value: "oauth", label: "OAuth sign-in" },
];

export function providerMethodLabel(method: string): string {
  return METHODS.find((m) => m.value === method)?.label ?? method;
}
