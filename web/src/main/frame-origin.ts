// Where the framed platform application comes from, and whether its messages can be trusted.

export function withoutTrailingSlash(url: string): string {
  return url.endsWith('/') ? url.slice(0, -1) : url;
}

const LOOPBACK_HOSTS = new Set(['localhost', '[::1]']);

function isLoopback(hostname: string): boolean {
  return LOOPBACK_HOSTS.has(hostname) || /^127(\.\d{1,3}){3}$/.test(hostname);
}

/**
 * The origin of the platform application, or the empty text when there is none to trust: the
 * base address is empty or not an address, or it is neither https nor plain http on this
 * machine. Plain http elsewhere would let anyone on the network path speak for the platform.
 */
export function frameOrigin(baseUrl: string): string {
  const trimmed = withoutTrailingSlash(baseUrl.trim());
  if (!trimmed) return '';
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return '';
  }
  if (url.protocol === 'https:') return url.origin;
  if (url.protocol === 'http:' && isLoopback(url.hostname)) return url.origin;
  return '';
}

/** The frame's address, or null while there is no trusted platform origin to load it from. */
export function mainAppUrl(baseUrl: string): string | null {
  if (!frameOrigin(baseUrl)) return null;
  return `${withoutTrailingSlash(baseUrl.trim())}/main_app/`;
}
