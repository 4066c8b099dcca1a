// Light and dark themes: the browser's preference picks one, and the
// reseller's colour set (page data "colors", flat keys such as
// "light.primary") overrides the style sheet's defaults for each.
const NAMES = ['primary', 'secondary'];

function valid(colour) {
  return typeof colour === 'string' && /^(#[0-9a-fA-F]{3,8}|rgba?\([0-9., %]+\)|[a-zA-Z]{3,20})$/.test(colour);
}

export function applyTheme(colors) {
  const root = document.documentElement;
  const dark = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
  root.dataset.theme = dark ? 'dark' : 'light';
  for (const scheme of ['light', 'dark'])
    for (const name of NAMES) {
      const value = colors && colors[scheme + '.' + name];
      if (valid(value)) root.style.setProperty('--qv-' + scheme + '-' + name, value);
    }
}
