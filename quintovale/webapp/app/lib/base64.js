// The Base64 forms that security keys travel in, for the login page and
// the application alike.
export function bytesFromBase64(text) {
  const s = text.replace(/-/g, '+').replace(/_/g, '/');
  const padded = s + '==='.slice((s.length + 3) % 4);
  return Uint8Array.from(atob(padded), c => c.charCodeAt(0));
}

export function base64FromBytes(buffer) {
  const bytes = new Uint8Array(buffer);
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

export function base64UrlFromBytes(buffer) {
  return base64FromBytes(buffer).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}
