// The linter's rules for the browser application's modules. The linter and
// its rule sets come from the build's private npm libraries (pinned in
// package-lock.json), which QV_WEBAPP_NPM names: the source tree holds no
// node_modules.
import { createRequire } from 'node:module';

const npm = process.env.QV_WEBAPP_NPM;
if (!npm) throw new Error('QV_WEBAPP_NPM names no npm directory');
const require = createRequire(npm + '/package.json');
const js = require('@eslint/js');
const globals = require('globals');

export default [
  js.configs.recommended,
  {
    files: ['app/**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.browser },
    },
    rules: {
      'no-unused-vars': ['error', { args: 'after-used', argsIgnorePattern: '^_', caughtErrors: 'none' }],
    },
  },
];
