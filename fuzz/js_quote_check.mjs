// Evaluates jsQuote's literals in a real script engine and compares each value with the text
// it was made from. Usage: node js_quote_check.mjs <js_quote_dump> <file or folder>...
// Every literal must evaluate, in a context of its own, to a string whose UTF-16 code units
// are exactly those js_quote_dump printed for its input.
import { spawnSync } from 'node:child_process';
import vm from 'node:vm';

const [dumper, ...inputs] = process.argv.slice(2);
if (!dumper || inputs.length === 0) {
  console.error('usage: node js_quote_check.mjs <js_quote_dump> <file or folder>...');
  process.exit(2);
}
const run = spawnSync(dumper, inputs, { encoding: 'utf8', maxBuffer: 1 << 30 });
if (run.status !== 0) {
  console.error(`js_quote_check: ${dumper} failed (${run.status}): ${run.stderr}`);
  process.exit(1);
}

let passed = 0;
let failed = 0;
for (const line of run.stdout.split('\n')) {
  if (line === '') continue;
  const [units, literal, path] = line.split('\t');
  let value;
  try {
    // Parenthesised, so the literal is an expression (never a directive), in an empty context.
    value = vm.runInNewContext(`(${literal})`, Object.create(null), { timeout: 1000 });
  } catch (e) {
    console.error(`FAIL ${path}: the literal does not evaluate: ${e}`);
    failed++;
    continue;
  }
  const got =
    typeof value === 'string'
      ? Array.from({ length: value.length }, (_, i) =>
          value.charCodeAt(i).toString(16).padStart(4, '0')).join(' ')
      : `<${typeof value}>`;
  if (got !== units) {
    console.error(`FAIL ${path}: evaluates to [${got}], the input's text is [${units}]`);
    failed++;
  } else {
    passed++;
  }
}
if (passed + failed === 0) {
  console.error('js_quote_check: no input was checked');
  process.exit(1);
}
console.log(`js_quote_check: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
