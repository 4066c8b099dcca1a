// The page data the server put into the application page (window.$QV,
// frozen) and what follows from it.
export const QV = window.$QV || {};
export const prefix = QV.prefix || '';
