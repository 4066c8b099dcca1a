// The reseller's colours on the login page: page data "colors" with flat
// keys such as "light.primary" override the style sheet's defaults. A
// colour is "#" and six hexadecimal digits and nothing else; it is set as a
// property value, never written into a style sheet.
const NAMES = ['primary', 'secondary'];
const COLOUR = /^#[0-9a-fA-F]{6}$/;

export function applyTheme(colors) {
  const root = document.documentElement;
  const dark = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
  root.dataset.theme = dark ? 'dark' : 'light';
  for (const scheme of ['light', 'dark'])
    for (const name of NAMES) {
      const value = colors && colors[scheme + '.' + name];
      if (typeof value === 'string' && COLOUR.test(value)) root.style.setProperty('--qv-' + scheme + '-' + name, value);
    }
}
