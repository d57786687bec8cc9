// The page's script: local times and the countdown, and the check of a
// registration, which runs entirely in the visitor's browser.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const utf8 = new TextEncoder();
  const strictUtf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
  // tq-submit refuses larger files, so none of them can have been registered.
  const maxFileSize = 200000;
  // How the server's /proof begins its 503 for a registration whose
  // checkpoint is not published yet (service.cc).
  const unpublishedAnswer = 'Zgłoszenie jest w dzienniku';

  // ------------------------------------------------------------ helpers

  // An element with attributes and children (strings become text, never HTML).
  function h(tag, attributes, ...children) {
    const element = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) {
      if (name === 'onclick') element.addEventListener('click', value);
      else element.setAttribute(name, value);
    }
    for (const child of children.flat()) {
      if (child !== null && child !== undefined && child !== false) element.append(child);
    }
    return element;
  }

  const plural = new Intl.PluralRules('pl-PL');
  function count(n, one, few, many) {
    const form = plural.select(n);
    return `${n} ${form === 'one' ? one : form === 'few' ? few : many}`;
  }

  const localFormat = new Intl.DateTimeFormat('pl-PL', {
    dateStyle: 'full',
    timeStyle: 'long',
  });

  function localTime(date) {
    return `u Ciebie: ${localFormat.format(date)}`;
  }

  function toHex(bytes) {
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  function equalBytes(a, b) {
    return a.length === b.length && a.every((value, i) => value === b[i]);
  }

  function concat(...parts) {
    const total = parts.reduce((sum, part) => sum + part.length, 0);
    const joined = new Uint8Array(total);
    let offset = 0;
    for (const part of parts) {
      joined.set(part, offset);
      offset += part.length;
    }
    return joined;
  }

  async function sha256(bytes) {
    return new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  }

  // A POSIX shell word, for the commands the page suggests.
  function shellQuote(text) {
    return `'${text.replace(/'/g, "'\\''")}'`;
  }

  // ------------------------------------------------------------ the contest window

  function parseInstant(id) {
    const element = $(id);
    return element ? new Date(element.getAttribute('datetime')) : null;
  }

  function duration(ms) {
    const minutes = Math.floor(ms / 60000);
    if (minutes < 1) return 'mniej niż minuta';
    const days = Math.floor(minutes / 1440);
    const hours = Math.floor((minutes % 1440) / 60);
    const rest = minutes % 60;
    const parts = [];
    if (days) parts.push(count(days, 'dzień', 'dni', 'dni'));
    if (hours) parts.push(count(hours, 'godzina', 'godziny', 'godzin'));
    if (rest) parts.push(count(rest, 'minuta', 'minuty', 'minut'));
    return parts.length > 1 ? `${parts.slice(0, -1).join(', ')} i ${parts.at(-1)}` : parts[0];
  }

  function showWindow() {
    for (const span of document.querySelectorAll('.lokalny[data-dla]')) {
      const date = parseInstant(span.dataset.dla);
      if (date && !Number.isNaN(date.getTime())) span.textContent = `(${localTime(date)})`;
    }
    const opens = parseInstant('otwarcie');
    const closes = parseInstant('zamkniecie');
    if (!closes) return;
    const update = () => {
      const now = Date.now();
      let text;
      if (opens && now < opens.getTime()) {
        text = `Zgłoszenia nie są jeszcze przyjmowane. Do początku: ${duration(opens - now)}.`;
      } else if (now < closes.getTime()) {
        text = `Zgłoszenia są przyjmowane. Do końca: ${duration(closes - now)}.`;
      } else {
        text = 'Termin minął: zgłoszenia nie są już przyjmowane.';
      }
      $('stan').textContent = text;
    };
    update();
    setInterval(update, 15000);
  }

  // ------------------------------------------------------------ the proof

  // What the page accepts is exactly what `tq-collect check` accepts: the same
  // limits, the same grammar of proofs, signed notes, checkpoints and receipts,
  // and only canonical spellings (each field formats back to its own bytes).

  class ProofError extends Error {}
  const fail = (message) => {
    throw new ProofError(message);
  };

  const maxProofSize = 1 << 20; // bytes, as `check` reads a proof file
  const maxPathLength = 64; // a tree of at most 2^64 entries has no longer path
  const maxSignatureLines = 100;
  const maxUint64 = 2n ** 64n - 1n;
  const maxTimestamp = 2n ** 63n - 1n;

  // Standard base64 with its padding, and only the one spelling of the bytes:
  // unused bits set (which atob ignores) would give a second text for them.
  function base64Bytes(text, what) {
    let binary = null;
    if (/^[A-Za-z0-9+/]*={0,2}$/.test(text) && text.length % 4 === 0) {
      try {
        binary = atob(text);
      } catch {
        binary = null;
      }
    }
    if (binary === null || btoa(binary) !== text) fail(`${what}: nieprawidłowe kodowanie base64`);
    return Uint8Array.from(binary, (c) => c.charCodeAt(0));
  }

  // A decimal number without leading zeros that fits 64 bits, as a BigInt.
  function uint64(text, message) {
    if (!/^(0|[1-9][0-9]*)$/.test(text)) fail(message);
    const value = BigInt(text);
    if (value > maxUint64) fail(message);
    return value;
  }

  function decodeText(bytes, what) {
    try {
      return strictUtf8.decode(bytes);
    } catch {
      return fail(`${what}: nieprawidłowe UTF-8`);
    }
  }

  // Lines of a text in which every line ends with "\n".
  function lineReader(text, what) {
    let rest = text;
    return {
      next() {
        const end = rest.indexOf('\n');
        if (end < 0) fail(`${what}: niepełny wiersz`);
        const line = rest.slice(0, end);
        rest = rest.slice(end + 1);
        return line;
      },
      rest: () => rest,
    };
  }

  // The C2SP tlog-proof: header, extra (the receipt), index, path, blank line, checkpoint.
  function parseProof(bytes) {
    if (bytes.length > maxProofSize) fail(`dowód jest za duży (ponad ${maxProofSize} bajtów)`);
    const lines = lineReader(decodeText(bytes, 'dowód'), 'dowód');
    if (lines.next() !== 'c2sp.org/tlog-proof@v1') fail('to nie jest dowód c2sp.org/tlog-proof@v1');
    let line = lines.next();
    if (!line.startsWith('extra ')) fail('w dowodzie brak potwierdzenia zgłoszenia');
    const receiptBytes = base64Bytes(line.slice('extra '.length), 'potwierdzenie');
    line = lines.next();
    const index = uint64(line.startsWith('index ') ? line.slice('index '.length) : '', 'nieprawidłowy numer wpisu w dowodzie');
    const path = [];
    while ((line = lines.next()) !== '') {
      if (path.length === maxPathLength) fail('za długa ścieżka w dowodzie');
      const hash = base64Bytes(line, 'ścieżka');
      if (hash.length !== 32) fail('nieprawidłowy skrót w ścieżce dowodu');
      path.push(hash);
    }
    if (!lines.rest()) fail('w dowodzie brak punktu kontrolnego');
    return { receiptBytes, index, path, note: lines.rest() };
  }

  // A key name: not empty, without '+', white space or control characters.
  const keyName = /^[^+\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\0-\u001f\u007f-\u009f]+$/u;

  // A signed note: its text (up to and including the line before the last
  // blank one) and at most 100 signature lines "— <name> <base64(key ID || signature)>",
  // each signature at least one byte. No control character but the newline.
  function parseNote(note) {
    const bad = (why) => fail(`punkt kontrolny: ${why}`);
    if (/[\0-\t\v-\u001f]/.test(note)) bad('znak sterujący w notatce');
    if (!note.endsWith('\n')) bad('niepełny wiersz');
    const blank = note.lastIndexOf('\n\n');
    if (blank < 0) bad('brak podpisów');
    const text = note.slice(0, blank + 1);
    const lines = note.slice(blank + 2).split('\n').slice(0, -1);
    if (!lines.length) bad('brak podpisów');
    if (lines.length > maxSignatureLines) bad(`za dużo podpisów (${lines.length}, najwyżej ${maxSignatureLines})`);
    const signatures = lines.map((line) => {
      const space = line.indexOf(' ', 2);
      if (!line.startsWith('— ') || space < 0) bad('nieprawidłowy wiersz podpisu');
      const name = line.slice(2, space);
      if (!keyName.test(name)) bad('nieprawidłowa nazwa klucza w wierszu podpisu');
      const bytes = base64Bytes(line.slice(space + 1), 'podpis');
      if (bytes.length <= 4) bad('za krótki podpis');
      return { name, bytes };
    });
    return { text, signatures };
  }

  // "<origin>\n<size>\n<base64 root>\n", then extension lines, none of them empty.
  function parseCheckpoint(text) {
    const lines = lineReader(text, 'punkt kontrolny');
    const origin = lines.next();
    if (!origin) fail('punkt kontrolny bez nazwy dziennika');
    const size = uint64(lines.next(), 'nieprawidłowy rozmiar drzewa w punkcie kontrolnym');
    const root = base64Bytes(lines.next(), 'korzeń drzewa');
    if (root.length !== 32) fail('nieprawidłowy korzeń drzewa w punkcie kontrolnym');
    while (lines.rest()) {
      if (!lines.next()) fail('pusty wiersz w punkcie kontrolnym');
    }
    return { origin, size, root };
  }

  const ed25519KeyType = 0x01; // the log's signatures
  const cosignatureKeyType = 0x04; // C2SP tlog-cosignature, cosignature/v1

  // "<name>+<8 hex digits>+<base64(type || Ed25519 public key)>"; `whose` names
  // the key in messages ("dziennika", "świadka").
  async function parseVerifierKey(text, type = ed25519KeyType, whose = 'dziennika') {
    // The name may not hold '+', but base64 may: the key ID ends at the second one.
    const first = text.indexOf('+');
    const second = text.indexOf('+', first + 1);
    const keyIdHex = text.slice(first + 1, second);
    if (first <= 0 || second < 0 || !/^[0-9a-f]{8}$/.test(keyIdHex)) fail(`klucz ${whose} na stronie jest uszkodzony`);
    const name = text.slice(0, first);
    const key = base64Bytes(text.slice(second + 1), `klucz ${whose}`);
    if (key.length !== 33 || key[0] !== type) fail(`klucz ${whose} na stronie nie jest kluczem ${type === cosignatureKeyType ? 'kontrasygnat ' : ''}Ed25519`);
    const keyId = Uint8Array.from(keyIdHex.match(/../g), (pair) => parseInt(pair, 16));
    const expectedId = (await sha256(concat(utf8.encode(`${name}\n`), key))).slice(0, 4);
    if (!equalBytes(keyId, expectedId)) fail(`identyfikator klucza ${whose} na stronie nie pasuje do klucza`);
    return { name, keyId, publicKey: key.slice(1) };
  }

  const receiptPattern =
    /^Przyjęto zgłoszenie nr ([0-9]+) o ([0-9]{4})-([0-9]{2})-([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2}) UTC\nSHA-256: ([0-9a-f]{64})\nDziennik: ([^\n]*)\n$/;

  const pad = (n, width) => String(n).padStart(width, '0');

  // "YYYY-MM-DD HH:MM:SS" of an instant in UTC, as tq-collect writes it.
  function utcText(date) {
    return `${pad(date.getUTCFullYear(), 4)}-${pad(date.getUTCMonth() + 1, 2)}-${pad(date.getUTCDate(), 2)} ` +
      `${pad(date.getUTCHours(), 2)}:${pad(date.getUTCMinutes(), 2)}:${pad(date.getUTCSeconds(), 2)}`;
  }

  // The receipt's number and instant; only a real date and time of day, in
  // the one spelling tq-collect writes (2025-02-30 or 24:00:00 are refused,
  // not moved on to another day).
  function parseReceipt(text, origin) {
    const fields = receiptPattern.exec(text);
    if (!fields) fail('potwierdzenie w dowodzie ma nieznaną postać');
    const [, numberText, year, month, day, hours, minutes, seconds, checksum, receiptOrigin] = fields;
    const number = uint64(numberText, `nieprawidłowy numer zgłoszenia w potwierdzeniu (${numberText})`);
    const time = `${year}-${month}-${day} ${hours}:${minutes}:${seconds}`;
    const date = new Date(0);
    // Not Date.UTC, which takes years 0–99 for 1900–1999.
    date.setUTCFullYear(Number(year), Number(month) - 1, Number(day));
    date.setUTCHours(Number(hours), Number(minutes), Number(seconds), 0);
    if (Number(hours) > 23 || Number(minutes) > 59 || Number(seconds) > 59 || utcText(date) !== time)
      fail(`nieprawidłowy czas w potwierdzeniu (${time})`);
    if (receiptOrigin !== origin) fail(`potwierdzenie pochodzi z innego dziennika (${receiptOrigin})`);
    return { number, time, date, checksum };
  }

  // RFC 9162, 2.1.3.2: the root that the inclusion path leads to.
  async function rootFromPath(leafHash, index, size, path) {
    if (index >= size) fail('numer wpisu spoza drzewa');
    let fn = index;
    let sn = size - 1n;
    let r = leafHash;
    for (const p of path) {
      if (sn === 0n) fail('za długa ścieżka w dowodzie');
      if ((fn & 1n) === 1n || fn === sn) {
        r = await sha256(concat([1], p, r));
        while ((fn & 1n) === 0n && fn !== 0n) {
          fn >>= 1n;
          sn >>= 1n;
        }
      } else {
        r = await sha256(concat([1], r, p));
      }
      fn >>= 1n;
      sn >>= 1n;
    }
    if (sn !== 0n) fail('za krótka ścieżka w dowodzie');
    return r;
  }

  // Null where this browser's Web Crypto has no Ed25519 at all; any other
  // failure to take the key is the browser's error and is reported as such.
  async function importEd25519(publicKey) {
    try {
      return await crypto.subtle.importKey('raw', publicKey, { name: 'Ed25519' }, false, ['verify']);
    } catch (error) {
      if (error && error.name === 'NotSupportedError') return null;
      throw error;
    }
  }

  const signedBy = (key) => (s) => s.name === key.name && equalBytes(s.bytes.slice(0, 4), key.keyId);

  // Each witness's cosignature (C2SP tlog-cosignature, cosignature/v1) on the
  // note, by the rule tq-collect keeps and counts lines by: of the lines under
  // its name and key ID only the valid ones count, and of those the earliest.
  // 'ok' with a valid line, 'zla' when it has lines but none is valid, 'brak'
  // without any, 'niesprawdzona' when this browser has no Ed25519. Lines of
  // keys the page does not know are ignored.
  async function checkCosignatures(note, witnesses) {
    const results = [];
    for (const witness of witnesses) {
      const lines = note.signatures.filter(signedBy(witness));
      const found = { name: witness.name, state: lines.length ? 'zla' : 'brak', timestamp: null };
      const cryptoKey = lines.length ? await importEd25519(witness.publicKey) : null;
      for (const line of lines) {
        // key ID, then timestamped_signature: a big-endian u64 and the signature
        if (line.bytes.length !== 4 + 8 + 64) continue;
        const timestamp = new DataView(line.bytes.buffer, line.bytes.byteOffset + 4, 8).getBigUint64(0);
        if (timestamp > maxTimestamp) continue;
        if (!cryptoKey) {
          if (found.state !== 'ok') found.state = 'niesprawdzona';
          continue;
        }
        const message = utf8.encode(`cosignature/v1\ntime ${timestamp}\n${note.text}`);
        if (!(await crypto.subtle.verify({ name: 'Ed25519' }, cryptoKey, line.bytes.slice(12), message))) continue;
        found.state = 'ok';
        if (found.timestamp === null || timestamp < found.timestamp) found.timestamp = timestamp;
      }
      results.push(found);
    }
    return results;
  }

  // Checks everything the proof claims; throws ProofError at the first fault.
  // Every line under the log's key must verify, and at least one must be
  // there. Without Ed25519 here everything but the signatures is checked and
  // `signatureChecked` says so. The witnesses' cosignatures are reported, not
  // thrown: the receipt stands on the log's signature, the quorum says whether
  // others saw the same log.
  async function verifyProof(bytes, checksum, verifierKey, witnessKeys) {
    const key = await parseVerifierKey(verifierKey);
    const witnesses = [];
    for (const text of witnessKeys) witnesses.push(await parseVerifierKey(text, cosignatureKeyType, 'świadka'));
    // A cosignature does not sign the witness's name: one key listed under
    // two names would count twice, so the list is refused, as tq-collect does.
    witnesses.forEach((witness, i) => {
      const first = witnesses.slice(0, i).find((other) => equalBytes(other.publicKey, witness.publicKey));
      if (first) fail(`świadek ${first.name} podany na stronie drugi raz jako ${witness.name} (ten sam klucz publiczny): kworum liczy różnych świadków`);
    });
    const proof = parseProof(bytes);

    const note = parseNote(proof.note);
    const checkpoint = parseCheckpoint(note.text);
    if (checkpoint.origin !== key.name) fail(`punkt kontrolny pochodzi z innego dziennika (${checkpoint.origin})`);

    const receipt = decodeText(proof.receiptBytes, 'potwierdzenie');
    const registration = parseReceipt(receipt, key.name);
    if (registration.checksum !== checksum) fail(`potwierdzenie dotyczy innej sumy kontrolnej (${registration.checksum})`);
    if (registration.number !== proof.index)
      fail(`numer zgłoszenia ${registration.number} nie zgadza się z numerem wpisu ${proof.index}`);

    const leafHash = await sha256(concat([0], proof.receiptBytes));
    const root = await rootFromPath(leafHash, proof.index, checkpoint.size, proof.path);
    if (!equalBytes(root, checkpoint.root)) fail('ścieżka dowodu nie prowadzi do korzenia drzewa z punktu kontrolnego');

    const signatures = note.signatures.filter(signedBy(key));
    if (!signatures.length) fail('punkt kontrolny nie jest podpisany kluczem tego dziennika');
    if (signatures.some((s) => s.bytes.length !== 4 + 64)) fail('podpis punktu kontrolnego ma złą długość');
    const cryptoKey = await importEd25519(key.publicKey);
    if (cryptoKey) {
      for (const signature of signatures) {
        const valid = await crypto.subtle.verify({ name: 'Ed25519' }, cryptoKey, signature.bytes.slice(4), utf8.encode(note.text));
        if (!valid) fail('podpis punktu kontrolnego jest nieprawidłowy');
      }
    }
    const cosignatures = await checkCosignatures(note, witnesses);
    return {
      number: String(registration.number),
      time: registration.time,
      receivedAt: registration.date,
      receipt,
      size: String(checkpoint.size),
      keyIdHex: toHex(key.keyId),
      signatureChecked: Boolean(cryptoKey),
      cosignatures,
    };
  }

  // ------------------------------------------------------------ the check

  const result = () => $('wynik');
  let generation = 0; // a newer check makes older answers stale

  function show(kind, ...children) {
    const box = result();
    box.dataset.wynik = kind;
    box.replaceChildren(...children.flat());
    box.removeAttribute('aria-busy');
    box.scrollIntoView({ block: 'nearest' });
  }

  function checksumLine(checksum, fileName) {
    return h(
      'p',
      {},
      fileName ? ['Plik ', h('strong', { class: 'dlugi' }, fileName), ' ma sumę kontrolną SHA-256: '] : 'Suma kontrolna SHA-256: ',
      h('code', { class: 'suma', id: 'obliczona-suma' }, checksum),
    );
  }

  // The witnesses' verifier keys and the quorum, as the server lists them.
  function witnessKeys() {
    return Array.from(document.querySelectorAll('#swiadkowie .klucz-swiadka'), (element) => element.textContent);
  }

  function quorum() {
    const list = $('swiadkowie');
    return list ? Number(list.dataset.kworum) : 0;
  }

  // How long after the deadline the witnesses may cosign a registration made
  // in its last second, as the server gives it (and `tq-collect check` allows).
  function graceSeconds() {
    const list = $('swiadkowie');
    return list ? Number(list.dataset.zapas) : 0;
  }

  // The deadline as the server gives it (RFC 3339, UTC), if it gives one.
  function closesText() {
    const element = $('zamkniecie');
    return element ? element.getAttribute('datetime') : null;
  }

  // The file comes after "--", so that no name (not even "--" itself) is
  // taken for an option; without one the placeholder is a plain word to
  // replace, not shell syntax.
  function checkCommand(checksum, fileName) {
    const file = fileName ? shellQuote(fileName) : 'PLIK_ROZWIĄZANIA';
    const keys = witnessKeys();
    const witnesses = keys.map((key) => ` --witness ${shellQuote(key)}`).join('') + (keys.length ? ` --quorum ${quorum()}` : '');
    const closes = keys.length ? closesText() : null;
    const deadline = closes ? ` --closes ${shellQuote(closes)}` : '';
    return `tq-collect check ${checksum}.tlog-proof --vkey ${shellQuote($('klucz').textContent)}${witnesses}${deadline} -- ${file}`;
  }

  function downloadButton(bytes, checksum) {
    return h(
      'p',
      {},
      h(
        'button',
        {
          type: 'button',
          id: 'pobierz',
          onclick: () => {
            const url = URL.createObjectURL(new Blob([bytes], { type: 'text/plain' }));
            const link = h('a', { href: url, download: `${checksum}.tlog-proof`, hidden: '' });
            document.body.append(link);
            link.click();
            link.remove();
            setTimeout(() => URL.revokeObjectURL(url), 60000);
          },
        },
        'Pobierz dowód',
      ),
      ' ',
      h('span', { class: 'drobne' }, `zapisze plik ${checksum}.tlog-proof`),
    );
  }

  function cosignedAt(timestamp) {
    const date = new Date(Number(timestamp) * 1000);
    return Number.isNaN(date.getTime()) ? `w chwili ${timestamp} (poza zakresem dat)` : localFormat.format(date);
  }

  const cosignatureTexts = {
    ok: (c) => `Kontrasygnata świadka ${c.name} jest prawidłowa; świadek złożył ją ${cosignedAt(c.timestamp)} (u Ciebie).`,
    zla: (c) => `Kontrasygnata świadka ${c.name} jest nieprawidłowa: nie pasuje do jego klucza albo do tego punktu kontrolnego.`,
    brak: (c) => `Świadek ${c.name} nie kontrasygnował tego punktu kontrolnego.`,
    niesprawdzona: (c) =>
      `Świadek ${c.name} kontrasygnował punkt kontrolny, ale ta przeglądarka nie umie sprawdzić tej kontrasygnaty.`,
  };
  const cosignatureStates = { ok: 'ok', zla: 'zle', brak: 'uwaga', niesprawdzona: 'uwaga' };

  // The quorum: met, not met, or (without Ed25519 here) left to `tq-collect check`.
  function quorumOf(cosignatures) {
    const needed = quorum();
    const valid = cosignatures.filter((c) => c.state === 'ok').length;
    const unchecked = cosignatures.filter((c) => c.state === 'niesprawdzona').length;
    const state = valid >= needed ? 'ok' : valid + unchecked >= needed ? 'uwaga' : 'zle';
    return { needed, valid, state, failed: cosignatures.filter((c) => c.state === 'zla').map((c) => c.name) };
  }

  function quorumText(met, total) {
    const counted = `prawidłowe kontrasygnaty ma ${met.valid} z ${total} świadków, a wymagane jest co najmniej ${met.needed}`;
    if (met.state === 'ok') {
      const failed = met.failed.length ? ' Nieprawidłową kontrasygnatę warto mimo to zgłosić organizatorom.' : '';
      return `Kworum świadków spełnione: ${counted}.${failed}`;
    }
    if (met.state === 'uwaga') return `Kworum świadków (${met.needed} z ${total}) nie sprawdzono w tej przeglądarce. Sprawdź dowód poleceniem podanym niżej.`;
    return `Kworum świadków niespełnione: ${counted}.`;
  }

  function witnessChecks(cosignatures, met) {
    if (!cosignatures.length) return [];
    return [
      ...cosignatures.map((c) =>
        h(
          'li',
          { 'data-stan': cosignatureStates[c.state], 'data-sprawdzenie': 'swiadek', 'data-swiadek': c.name, 'data-kontrasygnata': c.state },
          cosignatureTexts[c.state](c),
        ),
      ),
      h('li', { 'data-stan': met.state, 'data-sprawdzenie': 'kworum' }, quorumText(met, cosignatures.length)),
    ];
  }

  // Whether the witnesses saw the registration before the deadline: by when a
  // quorum of them had cosigned the proof's checkpoint (each witness's
  // earliest line), against the deadline plus the grace. The server gives the
  // proof against the earliest checkpoint they cosigned that holds it. Null
  // when the log has no witnesses or the page no deadline.
  function deadlineCheck(verified, met) {
    const closes = parseInstant('zamkniecie');
    if (!verified.cosignatures.length || !closes || Number.isNaN(closes.getTime())) return null;
    const closesAt = `${utcText(closes)} UTC`;
    if (verified.receivedAt.getTime() >= closes.getTime())
      return { state: 'zle', text: `Czas przyjęcia w potwierdzeniu (${verified.time} UTC) nie jest przed terminem (${closesAt}).` };
    if (met.state === 'uwaga')
      return { state: 'uwaga', text: 'Czy świadkowie widzieli zgłoszenie przed terminem, ta przeglądarka nie sprawdziła: sprawdzi to polecenie podane niżej.' };
    if (met.state !== 'ok') return { state: 'uwaga', text: 'Bez kworum świadków nie wiadomo, czy zgłoszenie było w dzienniku przed terminem.' };
    const times = verified.cosignatures
      .filter((c) => c.state === 'ok')
      .map((c) => c.timestamp)
      .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    const quorumAt = times[met.needed - 1];
    const limit = BigInt(Math.floor(closes.getTime() / 1000) + graceSeconds());
    if (quorumAt < limit)
      return {
        state: 'ok',
        text: `Świadkowie potwierdzają, że zgłoszenie było w dzienniku przed terminem: kworum kontrasygnowało obejmujący je punkt kontrolny ${cosignedAt(quorumAt)} (u Ciebie), a termin mija ${localTime(closes)}.`,
      };
    return {
      state: 'zle',
      text: `Według świadków zgłoszenie trafiło do dziennika po terminie: kworum kontrasygnowało obejmujący je punkt kontrolny dopiero ${cosignedAt(quorumAt)} (u Ciebie), a termin minął ${localTime(closes)} (zapas na kontrasygnaty: ${graceSeconds()} s).`,
    };
  }

  // Why a proof whose checkpoint too few witnesses cosigned is not confirmed.
  function unwitnessedReason(met) {
    const doubt = 'więc nie ma pewności, że inni widzą ten sam dziennik co Ty.';
    if (met.failed.length) {
      const names = met.failed.join(', ');
      return `Kontrasygnata ${met.failed.length > 1 ? 'świadków' : 'świadka'} ${names} jest nieprawidłowa, a pozostałych jest za mało, ${doubt} ` +
        'Zachowaj dowód i zgłoś to organizatorom.';
    }
    return `Ten punkt kontrolny kontrasygnowało za mało świadków (${met.valid}, a wymaganych jest ${met.needed}), ${doubt} ` +
      'Spróbuj ponownie za kilka minut; jeśli to się powtórzy, zachowaj dowód i zgłoś to organizatorom.';
  }

  // The headline and kind of a proof that passed every check this browser
  // can make. A quorum out of reach (too few cosignatures, or some already
  // wrong in form) fails the proof even where nothing could be verified.
  function verdict(verified, met, deadline) {
    if (verified.cosignatures.length && met.state === 'zle') return { kind: 'niepotwierdzone', title: 'Zgłoszenie bez potwierdzenia świadków' };
    if (!verified.signatureChecked) return { kind: 'niesprawdzone', title: 'Dowodu nie sprawdzono w tej przeglądarce' };
    if (deadline && deadline.state === 'zle') return { kind: 'po_terminie', title: 'Zgłoszenie po terminie' };
    return { kind: 'zgloszone', title: 'Zgłoszenie przyjęte' };
  }

  function showRegistered(checksum, fileName, bytes, verified) {
    const met = quorumOf(verified.cosignatures);
    const deadline = deadlineCheck(verified, met);
    const { kind, title } = verdict(verified, met, deadline);
    const why = {
      niesprawdzone:
        'Ta przeglądarka nie umie sprawdzać podpisów Ed25519, więc nie sprawdziła, czy dowód podpisał klucz dziennika. ' +
        'Numer i czas poniżej pochodzą z dowodu, którego podpisu nie sprawdzono: pobierz dowód i sprawdź go poleceniem ' +
        'podanym niżej albo otwórz tę stronę w nowszej przeglądarce.',
      niepotwierdzone: unwitnessedReason(met),
      po_terminie: deadline && deadline.text,
    }[kind];
    const checks = [
      h(
        'li',
        { 'data-stan': 'ok', 'data-sprawdzenie': 'wpis' },
        `Potwierdzenie zgadza się z sumą kontrolną i jest wpisem nr ${verified.number} w dzienniku: ` +
          `ścieżka dowodu prowadzi do korzenia drzewa z punktu kontrolnego (wpisów: ${verified.size}).`,
      ),
      verified.signatureChecked
        ? h(
            'li',
            { 'data-stan': 'ok', 'data-sprawdzenie': 'podpis' },
            `Podpis punktu kontrolnego jest prawidłowy (klucz dziennika, identyfikator ${verified.keyIdHex}).`,
          )
        : h(
            'li',
            { 'data-stan': 'uwaga', 'data-sprawdzenie': 'podpis' },
            'Ta przeglądarka nie umie sprawdzać podpisów Ed25519, więc podpisu punktu kontrolnego ' +
              'tu nie sprawdzono. Pobierz dowód i sprawdź go poleceniem podanym niżej.',
          ),
      ...witnessChecks(verified.cosignatures, met),
      deadline ? h('li', { 'data-stan': deadline.state, 'data-sprawdzenie': 'termin' }, deadline.text) : [],
    ];
    show(
      kind,
      h('h3', {}, title),
      why ? h('p', { id: 'powod' }, why) : [],
      checksumLine(checksum, fileName),
      h(
        'dl',
        { class: 'fakty' },
        h('dt', {}, 'Numer zgłoszenia'),
        h('dd', { id: 'numer' }, verified.number),
        h('dt', {}, 'Czas przyjęcia'),
        h(
          'dd',
          { id: 'czas' },
          `${verified.time} UTC`,
          h('span', { class: 'lokalny' }, `(${localTime(verified.receivedAt)})`),
        ),
      ),
      h('p', {}, 'Potwierdzenie zapisane w dzienniku:'),
      h('pre', { id: 'potwierdzenie' }, verified.receipt),
      h('p', {}, h('strong', {}, verified.signatureChecked ? 'Dowód sprawdzony w tej przeglądarce:' : 'Co sprawdzono w tej przeglądarce:')),
      h('ul', { class: 'sprawdzenia' }, checks),
      downloadButton(bytes, checksum),
      h('p', { class: 'drobne' }, 'Dowód można sprawdzić także poza przeglądarką:'),
      h('code', { class: 'polecenie', id: 'polecenie' }, checkCommand(checksum, fileName)),
    );
  }

  function showNotRegistered(checksum, fileName) {
    show(
      'niezgloszone',
      h('h3', {}, fileName ? 'Tego pliku nie zgłoszono' : 'Nie ma zgłoszenia z tą sumą kontrolną'),
      checksumLine(checksum, fileName),
      h('p', {}, 'W dzienniku nie ma zgłoszenia z tą sumą kontrolną. Najczęstsze powody:'),
      h(
        'ul',
        { id: 'powody' },
        // The log publishes a registration only with a checkpoint its witnesses cosigned.
        witnessKeys().length
          ? h(
              'li',
              { id: 'powod-swiadkowie' },
              'zgłoszenie jest bardzo świeże — pojawi się tu, gdy świadkowie kontrasygnują nowy punkt kontrolny ' +
                'dziennika (zwykle po kilku sekundach); jeśli tq-submit pokazał „OK!”, sprawdź ponownie za chwilę;',
            )
          : null,
        h('li', {}, 'plik zmieniono po zgłoszeniu — każda zmiana, nawet jednej spacji albo pustego wiersza, zmienia sumę kontrolną;'),
        h('li', {}, 'zgłoszenie nie skończyło się komunikatem „OK!” (na pytanie „Czy wysłać przez Internet?” nie padła odpowiedź „t” albo wystąpił błąd);'),
        h('li', {}, 'wybrano inny plik niż zgłoszony, np. starszą wersję albo kopię z innego folderu.'),
      ),
      h('p', {}, 'Jeśli termin jeszcze trwa, zgłoś ten plik programem tq-submit.'),
    );
  }

  // Registered, and a receipt given, but the checkpoint that covers it is not
  // published yet: it waits for the witnesses' cosignatures.
  function showUnpublished(checksum, fileName, message) {
    show(
      'czeka',
      h('h3', {}, 'Zgłoszenie czeka na publikację'),
      checksumLine(checksum, fileName),
      h('p', { id: 'powod' }, message),
      h('p', {}, 'Dowód będzie gotowy, gdy świadkowie kontrasygnują punkt kontrolny obejmujący to zgłoszenie (zwykle po kilku sekundach).'),
    );
  }

  function showError(kind, title, message, extra) {
    show(kind, h('h3', {}, title), h('p', { id: 'powod' }, message), extra || []);
  }

  async function checkChecksum(checksum, fileName) {
    const mine = generation;
    let response;
    try {
      // On a witnessed log, the proof whose cosignatures say when the witnesses saw it.
      const route = witnessKeys().length ? 'cosigned-proof' : 'proof';
      response = await fetch(`${route}/${checksum}`, { cache: 'no-store' });
    } catch {
      if (mine === generation)
        showError('blad', 'Nie udało się zapytać serwera', 'Sprawdź połączenie z Internetem i spróbuj ponownie.', checksumLine(checksum, fileName));
      return;
    }
    if (mine !== generation) return;
    if (response.status === 404) return showNotRegistered(checksum, fileName);
    if (response.status === 503) {
      const said = await response.text().catch(() => '');
      if (mine !== generation) return;
      if (said.startsWith(unpublishedAnswer)) return showUnpublished(checksum, fileName, said.trim());
    }
    if (!response.ok) {
      return showError('blad', 'Nie udało się zapytać serwera', `Serwer odpowiedział kodem ${response.status}. Spróbuj ponownie za chwilę.`, checksumLine(checksum, fileName));
    }
    let bytes;
    let verified;
    try {
      bytes = new Uint8Array(await response.arrayBuffer());
      verified = await verifyProof(bytes, checksum, $('klucz').textContent, witnessKeys());
    } catch (error) {
      if (mine !== generation) return;
      if (!(error instanceof ProofError)) {
        showError('blad', 'Nie udało się sprawdzić dowodu', `Błąd przeglądarki: ${describeError(error)}. Spróbuj ponownie.`, checksumLine(checksum, fileName));
      } else {
        showError('niepoprawny', 'Dowód z serwera jest niepoprawny', `Nie można potwierdzić zgłoszenia: ${error.message}.`, [
          checksumLine(checksum, fileName),
          h('p', {}, 'Zachowaj dowód i zgłoś to organizatorom.'),
          downloadButton(bytes, checksum),
        ]);
      }
      return;
    }
    if (mine === generation) showRegistered(checksum, fileName, bytes, verified);
  }

  function describeError(error) {
    if (error instanceof Error || error instanceof DOMException) return error.message ? `${error.name}: ${error.message}` : error.name;
    return String(error);
  }

  function start(message) {
    generation += 1;
    const box = result();
    box.setAttribute('aria-busy', 'true');
    box.dataset.wynik = 'trwa';
    box.replaceChildren(h('p', {}, message));
    return generation;
  }

  // Runs one check to its end: whatever fails on the way, even while showing
  // the answer, ends in a message and never leaves the answer busy.
  async function settle(mine, check) {
    try {
      await check();
    } catch (error) {
      if (mine !== generation) return;
      try {
        showError('blad', 'Nie udało się sprawdzić zgłoszenia', `Błąd przeglądarki: ${describeError(error)}. Spróbuj ponownie.`);
      } catch {
        const box = result();
        box.dataset.wynik = 'blad';
        box.textContent = `Nie udało się sprawdzić zgłoszenia. Błąd przeglądarki: ${describeError(error)}.`;
        box.removeAttribute('aria-busy');
      }
    }
  }

  function checkFile(file) {
    const mine = start(`Liczę sumę kontrolną pliku ${file.name}…`);
    return settle(mine, () => checkFileFor(mine, file));
  }

  async function checkFileFor(mine, file) {
    if (file.size > maxFileSize) {
      return showError(
        'niezgloszone',
        'Tego pliku nie zgłoszono',
        `Plik ${file.name} ma ${file.size} bajtów, a tq-submit przyjmuje pliki najwyżej do ${maxFileSize} bajtów. Czy to na pewno plik z rozwiązaniem?`,
      );
    }
    let checksum;
    try {
      checksum = toHex(await sha256(await file.arrayBuffer()));
    } catch {
      if (mine === generation) showError('blad', 'Nie udało się odczytać pliku', `Przeglądarka nie mogła odczytać pliku ${file.name}.`);
      return;
    }
    if (mine !== generation) return;
    result().replaceChildren(checksumLine(checksum, file.name), h('p', {}, 'Pytam serwer o zgłoszenie…'));
    await checkChecksum(checksum, file.name);
  }

  function checkPasted(event) {
    event.preventDefault();
    const input = $('suma');
    const problem = $('suma-blad');
    const checksum = input.value.replace(/\s+/g, '').toLowerCase();
    if (!/^[0-9a-f]{64}$/.test(checksum)) {
      problem.textContent = 'Suma kontrolna to dokładnie 64 znaki: cyfry 0–9 i litery a–f.';
      problem.hidden = false;
      input.setAttribute('aria-invalid', 'true');
      input.focus();
      return;
    }
    problem.hidden = true;
    input.removeAttribute('aria-invalid');
    const mine = start('Pytam serwer o zgłoszenie…');
    settle(mine, () => checkChecksum(checksum, null));
  }

  // ------------------------------------------------------------ setup

  function setUpChecker() {
    const checker = $('sprawdzanie');
    if (!window.crypto || !crypto.subtle) {
      checker.replaceChildren(
        h('p', { class: 'wazne' }, 'Ta przeglądarka nie udostępnia tu funkcji kryptograficznych ' +
          '(strona musi być otwarta przez https://), więc nie może sprawdzić zgłoszenia.'),
      );
      checker.hidden = false;
      return;
    }
    checker.hidden = false;
    const fileInput = $('plik');
    fileInput.addEventListener('change', () => {
      const file = fileInput.files[0];
      // Cleared, so that picking the same file again, once edited, checks it again.
      fileInput.value = '';
      if (file) checkFile(file);
    });
    $('forma-sumy').addEventListener('submit', checkPasted);

    const overlay = $('upusc');
    const carriesFiles = (event) => event.dataTransfer && Array.from(event.dataTransfer.types).includes('Files');
    document.addEventListener('dragover', (event) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'copy';
      overlay.hidden = false;
    });
    document.addEventListener('dragleave', (event) => {
      if (!event.relatedTarget) overlay.hidden = true;
    });
    document.addEventListener('drop', (event) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      overlay.hidden = true;
      const files = event.dataTransfer.files;
      // One file at a time: the answer and the command it gives are about one file.
      if (files.length > 1) {
        start('');
        showError(
          'blad',
          'Upuszczono kilka plików',
          `Upuszczono ${count(files.length, 'plik', 'pliki', 'plików')}, a sprawdzić można jeden naraz. ` +
            'Upuść tylko plik ze zgłoszonym rozwiązaniem.',
        );
      } else if (files.length === 1) {
        checkFile(files[0]);
      }
    });
  }

  showWindow();
  setUpChecker();
})();
