// A view whose module (and the libraries it brings) is fetched when the
// view is first shown, not with the page: `lazy(() => import('./X.js'), 'X')`.
import { useEffect, useState } from 'preact/hooks';
import { html } from './html.js';
import { t } from './i18n.js';

export function lazy(load, name) {
  let loaded = null;
  return function Lazy(props) {
    const [state, setState] = useState(() => (loaded ? { component: loaded } : null));
    useEffect(() => {
      if (loaded) return undefined;
      let live = true;
      load().then(m => {
        loaded = m[name];
        if (live) setState({ component: loaded });
      }, () => { if (live) setState({ failed: true }); });
      return () => { live = false; };
    }, []);
    if (state && state.component) return html`<${state.component} ...${props} />`;
    if (state && state.failed) return html`<main class="qv-main"><div class="qv-error" role="alert">${t('error.loadFailed')}</div></main>`;
    return html`<main class="qv-main" aria-busy="true"></main>`;
  };
}
