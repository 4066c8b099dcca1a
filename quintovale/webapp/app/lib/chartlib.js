// The chart library and its style sheet, in a chunk of their own that the
// first chart on a page fetches. The style sheet goes into one <style>
// element under the page's nonce; uPlot itself sets only element.style
// properties, which the page's style-src does not govern.
import uPlot from 'uplot';
import uPlotCss from 'uplot/dist/uPlot.min.css';
import { QV } from './page.js';

let styled = false;

export function chartLibrary() {
  if (!styled) {
    styled = true;
    const style = document.createElement('style');
    style.nonce = QV.cspNonce || '';
    style.textContent = uPlotCss;
    document.head.appendChild(style);
  }
  return uPlot;
}
