// How every page turns a failed command into text.

/**
 * The rejection's `message` member when it has one (the host's error objects and JS errors do),
 * the rejection itself when it is text, otherwise its JSON text.
 */
export function errorText(error: unknown): string {
  if (error !== null && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  if (typeof error === 'string') return error;
  try {
    const json = JSON.stringify(error);
    if (json !== undefined) return json;
  } catch {
    // fall through: cyclic values have no JSON text
  }
  return String(error);
}
