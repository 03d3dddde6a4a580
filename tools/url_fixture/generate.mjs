// Writes tests/base/fixtures/url_cases.json: what Node's built-in URL and
// URLSearchParams make of a hand-picked list of inputs. The C++ URL parser is
// checked against every row. Run once with `node tools/url_fixture/generate.mjs`
// from the repository root and commit the result; the rows are meant to stay
// fixed, so regenerate only when the list below changes.
import { writeFileSync } from 'node:fs';

const BASE = 'http://example.com/dir/sub/file.html?q=1#frag';
const HTTPS_BASE = 'https://user:pw@example.org:8443/a/b/c';

// [input, base] pairs; a bare string parses without a base.
const urls = [
  // Scheme, case and the special-scheme slashes
  'http://example.com',
  'HTTP://EXAMPLE.COM/Path',
  'https://Example.COM:443/',
  'https://example.com:80/',
  'http://example.com:443/',
  'http://example.com:0080/',
  'http://example.com:00000000000000000000080/',
  'http://example.com:65535/',
  'http://example.com:65536/',
  'http://example.com:99999999999999999999/',
  'http://example.com:/',
  'http://example.com:8a/',
  'http://example.com:-1/',
  'http:example.com/x',
  'http:/example.com/x',
  'http:\\\\example.com\\x',
  'http:///example.com',
  'http:////example.com//',
  'https:\\/example.com',
  'http:',
  'http://',
  'http:///',
  'http://?x',
  'http://#x',
  'http://:80/',
  'http://@/',
  'http://user@/',
  'h\ttt\np://example.com/',
  '  \u0001http://example.com/ \u001f ',
  'http://exa\tmple.com/pa\nth?qu\rery#fr\tag',
  'hTTp://example.com',
  '',
  'example.com',
  'ftp://example.com/',
  // Credentials
  'http://user:pass@example.com/',
  'http://user@example.com/',
  'http://:pass@example.com/',
  'http://:@example.com/',
  'http://user:@example.com/',
  'http://us er:pa ss@example.com/',
  'http://a@b@example.com/',
  'http://a:b:c@example.com/',
  'http://ü:ö@example.com/',
  'http://%41:%zz@example.com/',
  'http://a/b@example.com/',
  'http://a;b=c[]^|`{}@example.com/',
  'http://user:pass@/',
  // IPv4
  'http://192.168.0.1/',
  'http://192.168.0.1./',
  'http://0x7f.1/',
  'http://0x7F000001/',
  'http://2130706433/',
  'http://017700000001/',
  'http://0177.0.0.1/',
  'http://127.1/',
  'http://127.0.1/',
  'http://1.2.3.4.5/',
  'http://1.2.3.256/',
  'http://1.2.256/',
  'http://1.2.65536/',
  'http://1.16777216/',
  'http://4294967295/',
  'http://4294967296/',
  'http://256.0.0.1/',
  'http://0x100.0.0.1/',
  'http://0x/',
  'http://0x.0x.0/',
  'http://00/',
  'http://08/',
  'http://09.1/',
  'http://1.2.3.09/',
  'http://1..2/',
  'http://1.2.3.4../',
  'http://.1.2.3.4/',
  'http://1.2.3.4.example/',
  'http://example.1/',
  'http://example.0x1/',
  'http://example.0xg/',
  'http://foo.09/',
  'http://%31%32%37.0.0.1/',
  'http://１２７.0.0.1/',
  'http://999999999999999999999/',
  'http://0xffffffff/',
  'http://0xffffffff1/',
  // IPv6
  'http://[::1]/',
  'http://[::1]:8080/',
  'http://[::]/',
  'http://[0:0:0:0:0:0:0:1]/',
  'http://[1:0:0:2:0:0:0:3]/',
  'http://[1:0:0:0:2:0:0:3]/',
  'http://[1:2:3:4:5:6:7:8]/',
  'http://[1:2:3:4:5:6:7:8:9]/',
  'http://[1:2:3:4:5:6:7::]/',
  'http://[::1:2:3:4:5:6:7]/',
  'http://[1::2::3]/',
  'http://[:1]/',
  'http://[1:]/',
  'http://[12345::]/',
  'http://[ABCD:EF01::]/',
  'http://[0001:0002::]/',
  'http://[::ffff:192.168.0.1]/',
  'http://[::ffff:192.168.0.1.1]/',
  'http://[::ffff:192.168.0]/',
  'http://[::ffff:192.168.0.256]/',
  'http://[::ffff:192.168.00.1]/',
  'http://[::1.2.3.4x]/',
  'http://[1:2:3:4:5:6:1.2.3.4]/',
  'http://[1:2:3:4:5:6:7:1.2.3.4]/',
  'http://[::1]x/',
  'http://[::1/',
  'http://::1]/',
  'http://[%3A%3A1]/',
  'http://[::1]:65536/',
  'http://[::1%eth0]/',
  'http://[0:0:1:0:0:1:0:0]/',
  // Domains, IDNA and forbidden code points
  'http://EXAMPLE.com./',
  'http://a..b/',
  'http://xn--nxasmq6b.com/',
  'http://XN--NXASMQ6B.COM/',
  'http://βόλος.com/',
  'http://bücher.de/',
  'http://BÜCHER.de/',
  'http://faß.de/',
  'http://日本語。ＪＰ/',
  'http://ｅｘａｍｐｌｅ．ｃｏｍ/',
  'http://%E2%98%83.com/',
  'http://%C3%BC.de/',
  'http://%zz.com/',
  'http://%ff.com/',
  'http://xn--/',
  'http://xn--a/',
  'http://xn--zz-/',
  'http://xn--ls8h.la/',
  'http://💩.la/',
  'http://a\u200db.com/',
  'http://a\u00adb.com/',
  'http://-example-.com/',
  'http://ab--cd.com/',
  'http://under_score.com/',
  'http://exa mple.com/',
  'http://exa%20mple.com/',
  'http://exa<mple.com/',
  'http://exa>mple.com/',
  'http://exa^mple.com/',
  'http://exa|mple.com/',
  'http://exa%mple.com/',
  'http://exa%25mple.com/',
  'http://exa\u007fmple.com/',
  'http://exa\u0000mple.com/',
  'http://exa[mple.com/',
  'http://exa]mple.com/',
  'http://example.com\\path',
  'http://exa!$&\'()*+,;=mple.com/',
  'http://exa~mple.com/',
  'http://\u0627\u0644\u0639\u0631\u0628\u064a\u0629.com/',
  'http://a\u0627.com/',
  'http://\u0301a.com/',
  'http://\ufffd.com/',
  'http://a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.com/',
  'http://' + 'a'.repeat(70) + '.com/',
  'http://.',
  'http://../',
  'http://%2e/',
  // Paths and dot segments
  'http://example.com/a/./b/../c',
  'http://example.com/a/b/..',
  'http://example.com/a/b/.',
  'http://example.com/../../..',
  'http://example.com/a/%2e/b/%2E%2e/c',
  'http://example.com/a/.%2e/b',
  'http://example.com/a/%2e./b',
  'http://example.com/a/..%2f/b',
  'http://example.com/a/...',
  'http://example.com/a/.../b',
  'http://example.com/a\\b\\..\\c',
  'http://example.com//a//b',
  'http://example.com/a?b/../c',
  'http://example.com/a#b/../c',
  'http://example.com/sp ace/"quote"/<>/`tick`/{brace}/^caret|pipe',
  'http://example.com/ü/日本/💩',
  'http://example.com/%zz/%2F/%41',
  'http://example.com/\u0000\u001f\u007f',
  'http://example.com/a\'b;c=d@e:f[g]h',
  'http://example.com?query',
  'http://example.com#frag',
  // Queries
  'http://example.com/?a=b&c=d',
  'http://example.com/?',
  'http://example.com/?#',
  'http://example.com/?sp ace"quote#frag',
  'http://example.com/?\'single\'<>`{}|^',
  'http://example.com/?ü=日本',
  'http://example.com/?%zz%41',
  'http://example.com/?a?b/c',
  'http://example.com/?\u0001\u007f',
  // Fragments
  'http://example.com/#',
  'http://example.com/#sp ace"<>`',
  'http://example.com/#\'{}|^#?',
  'http://example.com/#ü',
  'http://example.com/#\u0000',
  // Relative references
  ['', BASE],
  ['#other', BASE],
  ['?x=2', BASE],
  ['?', BASE],
  ['other.html', BASE],
  ['./other.html', BASE],
  ['../other.html', BASE],
  ['../../../../other.html', BASE],
  ['..', BASE],
  ['.', BASE],
  ['/abs/path', BASE],
  ['\\abs\\path', BASE],
  ['//other.com/x', BASE],
  ['\\\\other.com\\x', BASE],
  ['/\\other.com/x', BASE],
  ['///other.com/x', BASE],
  ['http:other.html', BASE],
  ['http:/abs', BASE],
  ['http://other.com', BASE],
  ['https:other.com', BASE],
  ['HTTP:other.html', BASE],
  ['a:b', BASE],
  ['%2e%2e/x', BASE],
  ['sp ace/ü?ü#ü', BASE],
  ['  ../x  ', BASE],
  ['?a=b c', BASE],
  ['x', HTTPS_BASE],
  ['/x', HTTPS_BASE],
  ['//x', HTTPS_BASE],
  ['?y', HTTPS_BASE],
  ['https:z', HTTPS_BASE],
  ['http:z', HTTPS_BASE],
  ['v2/channels/stable/policy.json', 'https://updates.example.com/'],
  ['v2/channels/stable/policy.json', 'https://updates.example.com/base'],
  ['v2/channels/stable/policy.json', 'https://updates.example.com/base/'],
  ['/api/v1/packages/abc/../def?token=x', 'http://127.0.0.1:19885'],
  ['https://cdn.example.com/p/abc', 'http://127.0.0.1:19885'],
  ['/callback?code=a+b%20c&state=%zz', 'http://localhost:19886'],
  ['//[::1]:80/x', BASE],
  ['//1.2.3.4.5/', BASE],
  ['//:1/', BASE],
];

// Inputs where Node 20's URL lags the current standard, which the C++ parser
// follows through ICU: its IDNA step skips the bidirectional rule (a label
// starting with a Latin letter cannot hold an Arabic one), and it still
// accepts an "xn--" label that decodes to plain ASCII, which UTS #46 now
// counts as an error. Both rows are recorded as failures.
const laggingNode = new Set([
  'http://a\u0627.com/',
  'http://xn--zz-/',
]);

// Node 20 also predates the standard's 2025 change that percent-encodes "^"
// in paths (browsers do); its rows get that one change applied.
function encodeCaretInPath(href) {
  const url = new URL(href);
  if (!url.pathname.includes('^')) return href;
  const pathStart = href.indexOf('/', url.protocol.length + 2);
  return href.slice(0, pathStart) + url.pathname.replaceAll('^', '%5E') +
    href.slice(pathStart + url.pathname.length);
}

const fields = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
  'pathname', 'search', 'hash'];

const urlRows = [];
for (const entry of urls) {
  const [input, base] = Array.isArray(entry) ? entry : [entry, null];
  const row = { input, base };
  let url = null;
  if (laggingNode.has(input)) {
    row.failure = true;
    urlRows.push(row);
    continue;
  }
  try {
    url = base === null ? new URL(input) : new URL(input, base);
  } catch {
    row.failure = true;
  }
  if (url) {
    if (url.protocol !== 'http:' && url.protocol !== 'https:') {
      // Only http and https are in scope; other schemes are refused by the
      // C++ parser and tested by hand.
      continue;
    }
    for (const f of fields) row[f] = url[f];
    row.href = encodeCaretInPath(row.href);
    row.pathname = row.pathname.replaceAll('^', '%5E');
  }
  urlRows.push(row);
}

const formInputs = [
  '',
  'a=b',
  'a=b&c=d',
  'a=b&&c=d&',
  '&&&',
  'a',
  'a=',
  '=b',
  '=',
  'a=b=c',
  'a+b=c+d',
  'a%20b=c%2Bd',
  '%zz=%4',
  '%=%%',
  '%C3%BC=%E2%98%83',
  '%FF=%C3',
  '%EF%BB%BFa=b',
  'ü=日本',
  'q=hello+world&category=dev%20tools',
  'a=1&a=2',
  '\u0000=\u0001',
];

const formParse = formInputs.map((input) => ({
  input,
  pairs: [...new URLSearchParams(input)],
}));

const formPairs = [
  [],
  [['a', 'b']],
  [['q', 'hello world'], ['category', 'dev tools']],
  [['', '']],
  [['*-._', '~!\'()']],
  [['abcXYZ019', ' +&=%#?/']],
  [['ü', '日本💩']],
  [['\u0000\u001f\u007f', '"<>`{}|\\^[]@:;,$']],
];

const formSerialize = formPairs.map((pairs) => ({
  pairs,
  serialized: new URLSearchParams(pairs).toString(),
}));

// [URL, new pathname or null, new search or null]: the URL object's setters.
const setterInputs = [
  ['https://accounts.example.com/old?x=1#f', '/oauth/authorize', '?client_id=a b&redirect_uri=http://127.0.0.1:1/cb'],
  ['https://example.com/', 'no/leading/slash', null],
  ['https://example.com/', '\\back\\slash', null],
  ['https://example.com/', '/a/./b/../c/%2e%2E/d', null],
  ['https://example.com/', '/q?mark#hash', null],
  ['https://example.com/', '/sp ace/ü/"<>`{}^|', null],
  ['https://example.com/', '', null],
  ['https://example.com/?old', null, ''],
  ['https://example.com/?old', null, '?'],
  ['https://example.com/?old', null, '??a'],
  ['https://example.com/?old', null, "a=#b'c\"ü <>"],
  ['https://example.com/a#keep', '/b', 'c=d'],
];

const setters = setterInputs.map(([href, pathname, search]) => {
  const url = new URL(href);
  if (pathname !== null) url.pathname = pathname;
  if (search !== null) url.search = search;
  return { href, pathname, search, result: encodeCaretInPath(url.href) };
});

const out = new URL('../../tests/base/fixtures/url_cases.json', import.meta.url);
// One row a line keeps the file readable and its diffs small.
const rows = (list) => list.map((row) => '  ' + JSON.stringify(row)).join(',\n');
writeFileSync(out, `{
 "setters": [
${rows(setters)}
 ],
 "urls": [
${rows(urlRows)}
 ],
 "formParse": [
${rows(formParse)}
 ],
 "formSerialize": [
${rows(formSerialize)}
 ]
}
`);
console.log(`${urlRows.length} URL rows, ${setters.length} setter rows, ${formParse.length} form parse rows, ${formSerialize.length} form serialise rows`);
