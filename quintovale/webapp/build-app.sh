#!/usr/bin/env bash
# The browser application's two build steps, run by CMake:
#   build-app.sh npm <webapp dir> <work dir>
#     installs the libraries that package-lock.json pins into <work dir>/npm
#     (npm ci: exactly the locked versions, their integrity checked, no
#     package's install script run), then touches <work dir>/npm/stamp;
#   build-app.sh bundle <webapp dir> <work dir>
#     bundles app/main.js with them into <work dir>/bundle/js/index.js, the
#     application page's script (with the chunks it loads later beside it),
#     and app/login/login.js into js/login.js, the login page's, which
#     pack.py puts into qv.res.
# Nothing is fetched at run time: the panel serves the bundle from qv.res.
set -euo pipefail

step=$1 src=$2 work=$3

case "$step" in
npm)
  mkdir -p "$work/npm"
  cp "$src/package.json" "$src/package-lock.json" "$work/npm/"
  (cd "$work/npm" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  touch "$work/npm/stamp"
  ;;
bundle)
  mkdir -p "$work/bundle"
  rm -rf "$work/bundle/js.tmp"
  # The sources import the libraries by their package names; NODE_PATH
  # points esbuild at the private node_modules, so the source tree holds
  # none. A library's style sheet imported by a view comes in as its text,
  # which the view puts into a <style> element under the page's nonce.
  # Views that import large libraries (the editor, the terminal) load them
  # when first shown: esbuild splits them into chunks beside index.js,
  # named by their content, which the page imports from its own origin.
  NODE_PATH="$work/npm/node_modules" esbuild index="$src/app/main.js" login="$src/app/login/login.js" \
    --bundle --format=esm --loader:.css=text --splitting --chunk-names=chunk-[hash] \
    --target=es2020 --minify --legal-comments=none --log-level=warning \
    --outdir="$work/bundle/js.tmp"
  # The chunks of an earlier build go with it.
  rm -rf "$work/bundle/js"
  mv "$work/bundle/js.tmp" "$work/bundle/js"
  ;;
*)
  echo "usage: build-app.sh npm|bundle <webapp dir> <work dir>" >&2
  exit 2
  ;;
esac
