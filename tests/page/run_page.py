#!/usr/bin/env python3
"""The page of tq-collect in a real browser: Debian's headless Chromium driven
by Selenium against a real tq-collect on 127.0.0.1 with a fresh key and
database. One case per run; --list names them. Each case saves a full-page
screenshot of what it saw to the --screenshots directory."""

import argparse
import base64
import contextlib
import datetime
import hashlib
import http.server
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zoneinfo

CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'
ORIGIN = 'zgloszenia.tq.example/34-szkolny'
TIMEZONE = 'Europe/Warsaw'
WAIT = 60  # seconds; the sanitized server and a busy machine are slow


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(what, predicate, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f'timed out waiting for {what}')
        time.sleep(0.05)


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def rfc3339(moment):
    return moment.strftime('%Y-%m-%dT%H:%M:%SZ')


def utc_text(moment):
    return moment.strftime('%Y-%m-%d %H:%M:%S')


# ---------------------------------------------------------------- the server

class Process:
    """A tq-collect that says on stderr which port it listens on."""

    def __init__(self, args, listening, what):
        self.what = what
        self.stderr_lines = []
        self.process = subprocess.Popen(args, stderr=subprocess.PIPE, text=True)
        ready = threading.Event()
        self.port = None

        def read_stderr():
            for line in self.process.stderr:
                self.stderr_lines.append(line)
                found = re.search(listening + r'127\.0\.0\.1:(\d+)', line)
                if found and not self.port:
                    self.port = int(found.group(1))
                    ready.set()
            ready.set()

        threading.Thread(target=read_stderr, daemon=True).start()
        ready.wait(WAIT)
        if not self.port:
            self.stop()
            raise Failure(f'{what} did not start: ' + ''.join(self.stderr_lines))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise Failure(f'{self.what} did not stop on SIGTERM')
        # The sanitized build exits non-zero on any error it found.
        time.sleep(0.1)
        check(self.process.returncode == 0,
              f'{self.what} exited with {self.process.returncode}: ' + ''.join(self.stderr_lines))


class Witness:
    """A `tq-collect witness` with its own cosigner key and database, for one log."""

    def __init__(self, binary, directory, name, log_vkey):
        self.name = name
        key = os.path.join(directory, 'key')
        keygen = subprocess.run([binary, 'keygen', '--cosigner', '--origin', name, '--key', key],
                                capture_output=True, text=True, timeout=WAIT)
        check(keygen.returncode == 0, f'keygen --cosigner failed: {keygen.stderr}')
        self.vkey = keygen.stdout.strip()
        self.server = Process([binary, 'witness', '--db', os.path.join(directory, 'db'),
                               '--key', key, '--listen', '127.0.0.1:0', '--log', log_vkey],
                              r'dzienników na ', f'witness {name}')
        self.endpoint = f'{self.vkey}@http://127.0.0.1:{self.server.port}'


class Log:
    """A running tq-collect with its own key and database, and with as many
    witnesses of its own as asked for."""

    def __init__(self, binary, workdir, origin=ORIGIN, opens=None, closes=None, name='log',
                 witnesses=(), quorum=None):
        self.binary = binary
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir)
        self.origin = origin
        key = os.path.join(self.dir, 'key')
        keygen = subprocess.run([binary, 'keygen', '--origin', origin, '--key', key],
                                capture_output=True, text=True, timeout=WAIT)
        check(keygen.returncode == 0, f'keygen failed: {keygen.stderr}')
        self.vkey = keygen.stdout.strip()
        made = subprocess.run([binary, 'init', '--db', os.path.join(self.dir, 'db'), '--key', key],
                              capture_output=True, text=True, timeout=WAIT)
        check(made.returncode == 0, f'init failed: {made.stderr}')
        closes = closes or now_utc() + datetime.timedelta(days=3)
        args = [binary, 'serve', '--db', os.path.join(self.dir, 'db'), '--key', key,
                '--listen', '127.0.0.1:0', '--closes', rfc3339(closes)]
        if opens:
            args += ['--opens', rfc3339(opens)]
        self.witnesses = []
        try:
            for n, witness_name in enumerate(witnesses):
                directory = os.path.join(self.dir, f'witness{n}')
                os.makedirs(directory)
                self.witnesses.append(Witness(binary, directory, witness_name, self.vkey))
                args += ['--witness', self.witnesses[-1].endpoint]
            if quorum:
                args += ['--witness-quorum', str(quorum)]
            self.server = Process(args, r'przyjmuje zgłoszenia na ', 'tq-collect')
        except Failure:
            self.stop_witnesses()
            raise
        self.port = self.server.port
        self.url = f'http://127.0.0.1:{self.port}/'

    def register(self, data):
        """Registers the checksum of `data`; the receipt's number and time."""
        body = ('{"sha256":"%s"}' % sha256_hex(data)).encode()
        with urllib.request.urlopen(self.url, body, timeout=WAIT) as reply:
            text = reply.read().decode()
        found = re.match(r'Przyjęto zgłoszenie nr (\d+) o (\S+ \S+) UTC\n', text)
        check(found, f'unexpected registration reply: {text!r}')
        return {'number': found.group(1), 'time': found.group(2)}

    def get(self, path):
        with urllib.request.urlopen(self.url + path.lstrip('/'), timeout=WAIT) as reply:
            return reply.read()

    def wait_cosigned(self, size):
        """The /checkpoint note once it has `size` entries and every witness's line."""
        def cosigned():
            note = self.get('/checkpoint').decode()
            lines = cosignature_lines(note)
            return (note.split('\n')[1] == str(size)
                    and all(w.name in lines for w in self.witnesses) and note)
        return wait_until(f'a checkpoint of {size} cosigned by every witness', cosigned)

    def stop_witnesses(self):
        for witness in self.witnesses:
            witness.server.stop()

    def stop(self):
        try:
            self.server.stop()
        finally:
            self.stop_witnesses()


class TamperingProxy:
    """Passes the log through unchanged except for proofs (from /proof/ and
    /cosigned-proof/), which go through `self.tamper(checksum, proof bytes)` first."""

    def __init__(self, log, newest_for_cosigned=False):
        """`newest_for_cosigned`: /cosigned-proof/ answers what /proof/ does,
        the proof against the newest checkpoint, which carries every
        witness's line (the earliest kept may carry only a quorum's)."""
        proxy = self
        self.tamper = lambda checksum, proof: proof

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                upstream = self.path
                if newest_for_cosigned and upstream.startswith('/cosigned-proof/'):
                    upstream = '/proof/' + upstream[len('/cosigned-proof/'):]
                try:
                    with urllib.request.urlopen(log.url + upstream.lstrip('/'), timeout=WAIT) as r:
                        status, headers, body = r.status, r.headers, r.read()
                except urllib.error.HTTPError as error:
                    status, headers, body = error.code, error.headers, error.read()
                route, _, checksum = self.path.rpartition('/')
                if status == 200 and route in ('/proof', '/cosigned-proof'):
                    body = proxy.tamper(checksum, body)
                self.send_response(status)
                for name in ('Content-Type', 'Content-Security-Policy', 'Cache-Control'):
                    if headers.get(name):
                        self.send_header(name, headers[name])
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.url = f'http://127.0.0.1:{self.server.server_address[1]}/'
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# ---------------------------------------------------------------- the browser

# Records the page's Content-Security-Policy violations before its own script runs.
VIOLATION_RECORDER = """
window.__violations = [];
document.addEventListener('securitypolicyviolation',
  (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
"""

# A browser whose Web Crypto has no Ed25519, as some still in use.
NO_ED25519 = """
(() => {
  const original = crypto.subtle.importKey.bind(crypto.subtle);
  crypto.subtle.importKey = function (format, key, algorithm, ...rest) {
    const name = typeof algorithm === 'string' ? algorithm : algorithm && algorithm.name;
    if (String(name).toLowerCase() === 'ed25519')
      return Promise.reject(new DOMException('Unrecognized name', 'NotSupportedError'));
    return original(format, key, algorithm, ...rest);
  };
})();
"""


class Browser:
    def __init__(self, workdir, screenshots, javascript=True, phone=False, before_page=()):
        from selenium import webdriver
        from selenium.common.exceptions import WebDriverException
        from selenium.webdriver.chrome.service import Service

        for path in (CHROMIUM, CHROMEDRIVER):
            check(os.access(path, os.X_OK),
                  f'{path} is missing: apt-get install chromium chromium-driver')
        self.screenshots = screenshots
        self.javascript = javascript
        self.downloads = tempfile.mkdtemp(prefix='downloads-', dir=workdir)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                     '--disable-quic', '--no-first-run', '--disable-background-networking',
                     '--disable-component-update', '--disable-sync', '--lang=pl-PL',
                     '--window-size=1100,900',
                     '--user-data-dir=' + tempfile.mkdtemp(prefix='profile-', dir=workdir)):
            options.add_argument(flag)
        prefs = {'download.default_directory': self.downloads,
                 'download.prompt_for_download': False}
        if not javascript:
            prefs['profile.managed_default_content_settings.javascript'] = 2
        options.add_experimental_option('prefs', prefs)
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        try:
            self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        except WebDriverException as error:
            raise Failure(f'Chromium could not start through {CHROMEDRIVER}: {error.msg}')
        cdp = self.driver.execute_cdp_cmd
        cdp('Browser.setDownloadBehavior', {'behavior': 'allow', 'downloadPath': self.downloads})
        cdp('Emulation.setTimezoneOverride', {'timezoneId': TIMEZONE})
        if phone:
            cdp('Emulation.setDeviceMetricsOverride',
                {'width': 390, 'height': 844, 'deviceScaleFactor': 1, 'mobile': True})
        for script in (VIOLATION_RECORDER, *before_page):
            cdp('Page.addScriptToEvaluateOnNewDocument', {'source': script})

    def open(self, url):
        self.driver.get(url)
        if self.javascript:
            # The checker shows once the script has set it up.
            wait_until('the checker', lambda: self.find('#sprawdzanie').is_displayed())

    def find(self, selector):
        return self.driver.find_element('css selector', selector)

    def find_all(self, selector):
        return self.driver.find_elements('css selector', selector)

    def text(self, selector):
        return self.find(selector).text

    def result(self, timeout=WAIT):
        """The checker's answer once it has one: its kind and the element."""
        box = self.find('#wynik')
        kind = wait_until('the result', lambda: (box.get_attribute('data-wynik') or 'trwa') != 'trwa'
                          and box.get_attribute('data-wynik'), timeout)
        return kind, box

    def forget_result(self):
        """Unmarks the last answer, so that an old one is never taken for the next."""
        self.driver.execute_script("document.getElementById('wynik').removeAttribute('data-wynik')")

    def pick_file(self, path, timeout=WAIT):
        self.forget_result()
        self.find('#plik').send_keys(path)
        return self.result(timeout)

    def paste(self, text):
        self.forget_result()
        field = self.find('#suma')
        field.clear()
        field.send_keys(text)
        self.find('#forma-sumy button').click()

    def screenshot(self, name):
        """The whole page, not only what fits the window."""
        size = self.driver.execute_cdp_cmd('Page.getLayoutMetrics', {})['cssContentSize']
        shot = self.driver.execute_cdp_cmd('Page.captureScreenshot', {
            'format': 'png', 'captureBeyondViewport': True,
            'clip': {'x': 0, 'y': 0, 'width': size['width'], 'height': size['height'], 'scale': 1}})
        os.makedirs(self.screenshots, exist_ok=True)
        with open(os.path.join(self.screenshots, name + '.png'), 'wb') as file:
            file.write(base64.b64decode(shot['data']))

    def problems(self):
        """CSP violations and console errors so far; a proof's 404 (never registered)
        or 503 (not published yet) is an answer, not a fault."""
        found = []
        if self.javascript:
            found += [f'CSP violation: {v}' for v in self.driver.execute_script(
                'return window.__violations || []')]
        for entry in self.driver.get_log('browser'):
            message = entry.get('message', '')
            if entry.get('level') != 'SEVERE':
                continue
            if re.search(r'/(cosigned-)?proof/', message) and ('status of 404' in message or
                                         'status of 503' in message):
                continue
            found.append(f'console: {message}')
        return found

    def no_horizontal_scroll(self):
        return self.driver.execute_script(
            'const d = document.documentElement; return [d.scrollWidth, d.clientWidth];')

    def quit(self):
        self.driver.quit()


# ---------------------------------------------------------------- cosignatures

SIGNATURE_DASH = '— '


def cosignature_lines(note):
    """The note's signature lines by key name (the log's among them)."""
    lines = {}
    for line in note.split('\n\n', 1)[1].splitlines():
        name, _, blob = line[len(SIGNATURE_DASH):].rpartition(' ')
        lines[name] = blob
    return lines


def cosignature_time(note, witness):
    """When `witness` cosigned the note (cosignature/v1: key ID, big-endian u64, signature)."""
    raw = base64.b64decode(cosignature_lines(note)[witness.name])
    return datetime.datetime.fromtimestamp(int.from_bytes(raw[4:12], 'big'), datetime.timezone.utc)


def edit_signature_line(proof, name, edit):
    """The proof with the signature line of key `name` replaced by edit(line) (None drops it)."""
    lines = proof.split(b'\n')
    prefix = (SIGNATURE_DASH + name + ' ').encode()
    positions = [i for i, line in enumerate(lines) if line.startswith(prefix)]
    check(len(positions) == 1, f'{name}: {len(positions)} signature lines in the proof')
    edited = edit(lines[positions[0]])
    if edited is None:
        del lines[positions[0]]
    else:
        lines[positions[0]] = edited
    return b'\n'.join(lines)


def edit_signature_bytes(edit):
    """A line edit on the decoded key ID and signature."""
    def edited(line):
        head, blob = line.rsplit(b' ', 1)
        return head + b' ' + base64.b64encode(edit(bytearray(base64.b64decode(blob))))
    return edited


def flipped(at):
    def flip(raw):
        raw[at] ^= 1
        return raw
    return flip


def witness_states(browser):
    """Each witness's cosignature as the page judged it, and the quorum item's state."""
    items = browser.find_all('.sprawdzenia li[data-sprawdzenie="swiadek"]')
    states = {item.get_attribute('data-swiadek'): item.get_attribute('data-kontrasygnata')
              for item in items}
    quorum = browser.find_all('.sprawdzenia li[data-sprawdzenie="kworum"]')
    return states, quorum[0].get_attribute('data-stan') if quorum else None


# ---------------------------------------------------------------- shared checks

def local_time(utc_string):
    """The receipt's UTC time as the page shows it in the visitor's zone: its clock and zone."""
    moment = datetime.datetime.strptime(utc_string, '%Y-%m-%d %H:%M:%S').replace(
        tzinfo=datetime.timezone.utc).astimezone(zoneinfo.ZoneInfo(TIMEZONE))
    return moment


def expect_local(text, moment):
    expected = [moment.strftime('%H:%M:%S'), str(moment.day), str(moment.year), moment.tzname()]
    check(all(part in text for part in expected),
          f'local time {text!r} does not show {expected} ({TIMEZONE})')


def expect_registered(browser, log, data, file_name, registration, signature='ok',
                      kind='zgloszone'):
    expected_kind = kind
    kind, box = browser.result()
    check(kind == expected_kind, f'{file_name}: expected {expected_kind}, got {kind}: {box.text}')
    checksum = sha256_hex(data)
    check(browser.text('#obliczona-suma') == checksum, f'{file_name}: wrong checksum shown')
    check(browser.text('#numer') == registration['number'],
          f'{file_name}: number {browser.text("#numer")} != {registration["number"]}')
    when = browser.text('#czas')
    check(when.startswith(registration['time'] + ' UTC'), f'{file_name}: time {when!r}')
    expect_local(when, local_time(registration['time']))
    receipt = (f'Przyjęto zgłoszenie nr {registration["number"]} o {registration["time"]} UTC\n'
               f'SHA-256: {checksum}\nDziennik: {log.origin}')
    check(browser.text('#potwierdzenie') == receipt,
          f'{file_name}: receipt shown as {browser.text("#potwierdzenie")!r}')
    states = {item.get_attribute('data-sprawdzenie'): item.get_attribute('data-stan')
              for item in browser.find_all('.sprawdzenia li')
              if item.get_attribute('data-sprawdzenie') not in ('swiadek', 'kworum', 'termin')}
    check(states == {'wpis': 'ok', 'podpis': signature}, f'{file_name}: checks {states}')


def expect_not_registered(browser, what):
    kind, box = browser.result()
    check(kind == 'niezgloszone', f'{what}: expected "not registered", got {kind}: {box.text}')
    check(not browser.find_all('#numer'), f'{what}: a number is shown')
    check(not browser.find_all('#powod-swiadkowie') or browser.find_all('#swiadkowie'),
          f'{what}: witnesses blamed on a log without them')
    return box.text


def expect_clean(browser):
    problems = browser.problems()
    check(not problems, 'the browser reported:\n  ' + '\n  '.join(problems))


def write(path, data):
    with open(path, 'wb') as file:
        file.write(data)
    return path


def solution(n):
    return (f'// rozwiązanie {n}\n#include <cstdio>\nint main() {{ std::puts("{n}"); }}\n').encode()


def download_proof(browser, checksum):
    browser.find('#pobierz').click()
    path = os.path.join(browser.downloads, checksum + '.tlog-proof')
    wait_until('the downloaded proof', lambda: os.path.exists(path) and not any(
        name.endswith('.crdownload') for name in os.listdir(browser.downloads)))
    with open(path, 'rb') as file:
        return path, file.read()


def run_shown_command(browser, binary, cwd):
    """The check command as a visitor copies it from the page (selected, as the
    clipboard gets it, tabs and newlines included), run by a shell."""
    command = browser.driver.execute_script("""
        const selection = getSelection();
        selection.selectAllChildren(document.getElementById('polecenie'));
        const text = selection.toString();
        selection.removeAllRanges();
        return text;""")
    check(command.startswith('tq-collect check '), f'unexpected command {command!r}')
    # The shown command names the program as installed; here it is the build's.
    bin_dir = os.path.join(cwd, 'bin')
    os.makedirs(bin_dir, exist_ok=True)
    if not os.path.lexists(os.path.join(bin_dir, 'tq-collect')):
        os.symlink(binary, os.path.join(bin_dir, 'tq-collect'))
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get('PATH', ''))
    return subprocess.run(['bash', '-c', command], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=WAIT), command


# ---------------------------------------------------------------- the cases

def case_registered_file(ctx):
    """Files picked through the file input, at tree positions whose proofs take different paths."""
    log = ctx.log()
    files, registrations = [], []
    for n in range(7):
        files.append(write(os.path.join(ctx.dir, f'rozw{n}.cpp'), solution(n)))
        registrations.append(log.register(solution(n)))
    browser = ctx.browser()
    browser.open(log.url)
    # First, inner and last entry of a tree of 7: the last one's path skips a level.
    for n in (0, 3, 6):
        browser.pick_file(files[n])
        expect_registered(browser, log, solution(n), f'rozw{n}.cpp', registrations[n])
        check(f'rozw{n}.cpp' in browser.text('#wynik'), 'the file name is not shown')
    unlabelled = browser.driver.execute_script(
        "return [...document.querySelectorAll('input')].filter(i => !i.labels.length)"
        ".map(i => i.id);")
    check(not unlabelled, f'controls without a label: {unlabelled}')
    browser.screenshot('registered_file')
    expect_clean(browser)


def case_unregistered_file(ctx):
    log = ctx.log()
    registered = solution(1)
    log.register(registered)
    cases = [
        ('never_registered', solution(2)),
        ('one_byte_changed', registered.replace(b'{ std', b'{  std')),
        ('one_byte_added', registered + b'\n'),
        ('over_client_limit', b'/' * 200001),
    ]
    browser = ctx.browser()
    browser.open(log.url)
    for name, data in cases:
        browser.pick_file(write(os.path.join(ctx.dir, name + '.cpp'), data))
        text = expect_not_registered(browser, name)
        if name == 'over_client_limit':
            check('200000' in text, f'{name}: the size limit is not explained: {text}')
        else:
            check(sha256_hex(data) in text, f'{name}: checksum not shown')
            check('nawet jednej spacji' in browser.text('#powody'), f'{name}: reasons missing')
            check('„OK!”' in browser.text('#powody'), f'{name}: reasons missing')
        browser.screenshot('unregistered_file-' + name)
    # At the limit the file is hashed and looked up like any other.
    at_limit = b'/' * 200000
    registration = log.register(at_limit)
    browser.pick_file(write(os.path.join(ctx.dir, 'at_limit.cpp'), at_limit))
    expect_registered(browser, log, at_limit, 'at_limit.cpp', registration)
    expect_clean(browser)


def case_pasted_checksum(ctx):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys

    log = ctx.log()
    data = solution(5)
    registration = log.register(data)
    browser = ctx.browser()
    browser.open(log.url)
    # Keyboard only: Tab reaches the field, Enter checks, focus is visible.
    keys = ActionChains(browser.driver)
    for _ in range(20):
        if browser.driver.switch_to.active_element.get_attribute('id') == 'suma':
            break
        keys.send_keys(Keys.TAB).perform()
    field = browser.driver.switch_to.active_element
    check(field.get_attribute('id') == 'suma', 'Tab does not reach the checksum field')
    outline = browser.driver.execute_script(
        'const s = getComputedStyle(document.activeElement); return [s.outlineStyle, s.outlineWidth];')
    check(outline[0] != 'none' and outline[1] != '0px', f'focus is not visible: {outline}')
    # As copied from tq-submit's window: upper case, spaces around.
    field.send_keys('  ' + sha256_hex(data).upper() + ' ' + Keys.ENTER)
    expect_registered(browser, log, data, 'pasted', registration)
    # The placeholder is a word to replace, not shell syntax such as <…> redirections.
    command = browser.text('#polecenie')
    check(command.endswith(' -- PLIK_ROZWIĄZANIA') and not re.search(r'[<>|&;]', command),
          f'command names no plain placeholder file: {command!r}')
    browser.screenshot('pasted_checksum-registered')

    bad_inputs = [
        ('too_short', sha256_hex(data)[:63]),
        ('not_hex', 'g' + sha256_hex(data)[1:]),
        ('empty', ''),
    ]
    answer = browser.text('#wynik')
    for name, text in bad_inputs:
        browser.paste(text)
        error = browser.find('#suma-blad')
        wait_until(f'{name}: the format error', error.is_displayed)
        check('64 znaki' in error.text, f'{name}: error says {error.text!r}')
        check(browser.find('#suma').get_attribute('aria-invalid') == 'true', f'{name}: not marked')
        # Nothing was asked: no check started and the previous answer stays.
        check(browser.find('#wynik').get_attribute('data-wynik') is None,
              f'{name}: a check started')
        check(browser.text('#wynik') == answer, f'{name}: the answer changed')
    browser.screenshot('pasted_checksum-bad_format')

    browser.paste(sha256_hex(b'never registered'))
    check(not browser.find('#suma-blad').is_displayed(), 'the format error stays')
    text = expect_not_registered(browser, 'unknown checksum')
    check('Nie ma zgłoszenia z tą sumą kontrolną' in text, f'unknown checksum: {text}')
    browser.screenshot('pasted_checksum-unknown')
    expect_clean(browser)


def case_dropped_file(ctx):
    log = ctx.log()
    data = solution(9)
    registration = log.register(data)
    browser = ctx.browser()
    browser.open(log.url)
    browser.driver.execute_script("""
        const transfer = new DataTransfer();
        transfer.items.add(new File([arguments[0]], 'upuszczony.cpp'));
        const target = document.querySelector('h1');
        for (const type of ['dragenter', 'dragover'])
          target.dispatchEvent(new DragEvent(type, {dataTransfer: transfer, bubbles: true, cancelable: true}));
    """, data.decode())
    check(browser.find('#upusc').is_displayed(), 'no drop hint while dragging')
    browser.screenshot('dropped_file-dragging')
    drop(browser, ('upuszczony.cpp', data))
    expect_registered(browser, log, data, 'upuszczony.cpp', registration)
    check(not browser.find('#upusc').is_displayed(), 'the drop hint stays')
    browser.screenshot('dropped_file')
    # Several files at once are refused with a word why, none of them checked.
    drop(browser, ('upuszczony.cpp', data), ('inny.cpp', solution(10)), ('trzeci.cpp', b''))
    kind, box = browser.result()
    check(kind == 'blad' and browser.text('#wynik h3') == 'Upuszczono kilka plików',
          f'several files: {kind}: {box.text}')
    check('3 pliki' in browser.text('#powod') and 'jeden' in browser.text('#powod'),
          f'several files: the reason says {browser.text("#powod")!r}')
    check(not browser.find_all('#numer') and box.get_attribute('aria-busy') is None,
          'several files: a file was checked')
    browser.screenshot('dropped_file-several')
    expect_clean(browser)


def drop(browser, *files):
    """Drops files, each a (name, bytes) pair, on the page as a desktop would."""
    browser.forget_result()
    browser.driver.execute_script("""
        const transfer = new DataTransfer();
        for (const [name, bytes] of arguments[0])
          transfer.items.add(new File([Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0))], name));
        document.querySelector('h1').dispatchEvent(
          new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));
    """, [[name, base64.b64encode(data).decode()] for name, data in files])


def case_command_copies(ctx):
    """The shown command, copied as it is, checks the very file: names with
    runs of spaces, a tab or a newline keep them (pre-wrap), and a file named
    "--" or "-x" is still the file to compare, after "--". Each is also run
    against a changed file of that name, which it must refuse."""
    log = ctx.log()
    names = ['moje  rozwiązanie.cpp', 'rozw\tzadanie.cpp', 'rozw\nnowe.cpp', '--', '-x']
    browser = ctx.browser()
    browser.open(log.url)
    for n, name in enumerate(names):
        data = solution(200 + n)
        registration = log.register(data)
        drop(browser, (name, data))
        expect_registered(browser, log, data, repr(name), registration)
        download_proof(browser, sha256_hex(data))
        write(os.path.join(browser.downloads, name), data)
        ran, command = run_shown_command(browser, ctx.binary, browser.downloads)
        check(ran.returncode == 0, f'{name!r}: {command!r} failed: {ran.stdout}{ran.stderr}')
        write(os.path.join(browser.downloads, name), data + b'// zmiana\n')
        ran, _ = run_shown_command(browser, ctx.binary, browser.downloads)
        check(ran.returncode == 1 and 'Dowód niepoprawny dla' in ran.stdout,
              f'{name!r}: {command!r} did not compare the file: {ran.stdout}{ran.stderr}')
        browser.screenshot(f'command_copies-{n}')
    expect_clean(browser)


def case_download(ctx):
    log = ctx.log()
    log.register(solution(0))
    data = solution(1)
    log.register(data)
    log.register(solution(2))
    checksum = sha256_hex(data)
    path = write(os.path.join(ctx.dir, 'moje rozwiązanie.cpp'), data)
    browser = ctx.browser()
    browser.open(log.url)
    browser.pick_file(path)
    saved_path, saved = download_proof(browser, checksum)
    check(saved == log.get('/proof/' + checksum), 'the saved proof differs from the server\'s')
    checked = subprocess.run([ctx.binary, 'check', saved_path, '--vkey', log.vkey, path],
                             capture_output=True, text=True, timeout=WAIT)
    check(checked.returncode == 0, f'tq-collect check rejected the saved proof: {checked.stdout}'
                                   f'{checked.stderr}')
    # The command the page suggests works as shown, beside the two files.
    shutil.copy(path, browser.downloads)
    ran, command = run_shown_command(browser, ctx.binary, browser.downloads)
    check(ran.returncode == 0, f'{command!r} failed: {ran.stdout}{ran.stderr}')
    browser.screenshot('download')
    expect_clean(browser)


def case_phone_width(ctx):
    log = ctx.log()
    data = solution(3)
    log.register(data)
    browser = ctx.browser(phone=True)
    browser.open(log.url)
    states = [('phone_width-top', None),
              ('phone_width-registered', lambda: browser.pick_file(
                  write(os.path.join(ctx.dir, 'bardzo_dluga_nazwa_pliku_z_rozwiazaniem_zadania.cpp'),
                        data))),
              ('phone_width-unregistered', lambda: browser.pick_file(
                  write(os.path.join(ctx.dir, 'inny.cpp'), b'inny'))),
              ('phone_width-bad_format', lambda: browser.paste('x' * 80))]
    for name, action in states:
        if action:
            action()
        scroll, client = browser.no_horizontal_scroll()
        check(client <= 390, f'{name}: the viewport is {client} px wide, not a phone\'s')
        check(scroll <= client, f'{name}: the page scrolls sideways ({scroll} > {client} px)')
        browser.screenshot(name)
    expect_clean(browser)


def case_no_javascript(ctx):
    opens = now_utc() - datetime.timedelta(days=1)
    closes = now_utc() + datetime.timedelta(days=5)
    log = ctx.log(opens=opens, closes=closes)
    log.register(solution(0))
    log.register(solution(1))
    browser = ctx.browser(javascript=False)
    browser.open(log.url)
    window = browser.text('dl.termin')
    for moment in (opens, closes):
        check(utc_text(moment) + ' UTC' in window, f'{utc_text(moment)} missing from {window!r}')
    check(browser.text('#stan') == 'Zgłoszenia są przyjmowane.', f'status {browser.text("#stan")!r}')
    check(browser.text('#rozmiar') == '2', f'log size {browser.text("#rozmiar")!r}')
    check(browser.text('#klucz') == log.vkey, 'the verifier key is not shown')
    checkpoint = log.get('/checkpoint').decode()
    shown = browser.driver.execute_script(
        "return document.getElementById('punkt-kontrolny').textContent")
    check(shown == checkpoint, f'checkpoint shown as {shown!r}, served as {checkpoint!r}')
    check(log.origin in browser.text('header'), 'the log name is not in the header')
    check('tq-submit rozwiazanie.cpp' in browser.text('body'), 'how to register is missing')
    check('wyłącznie suma kontrolna' in browser.text('body'), 'the privacy note is missing')
    check(not browser.find('#sprawdzanie').is_displayed(), 'the checker shows without JavaScript')
    check('{{' not in log.get('/').decode(), 'a template placeholder is left in the page')
    notice = browser.text('#sprawdz noscript p') if browser.find_all('#sprawdz noscript p') else ''
    check('wymaga' in notice and 'JavaScriptu' in notice and log.vkey in notice,
          f'no JavaScript notice with the check command: {notice!r}')
    # Its placeholders are words to replace, not shell syntax such as <…> redirections.
    command = browser.text('#sprawdz noscript .polecenie')
    check(command.endswith(' -- PLIK_ROZWIĄZANIA') and not re.search(r'[<>|&;]', command),
          f'the notice\'s command: {command!r}')
    browser.screenshot('no_javascript')
    expect_clean(browser)


def case_window_states(ctx):
    """The window as the server writes it and as the script counts it down, in Warsaw time."""
    day, hour, minute = (datetime.timedelta(days=1), datetime.timedelta(hours=1),
                         datetime.timedelta(minutes=1))
    # Each window is set relative to the moment its server starts.
    states = [
        ('before', lambda now: (now + 2 * day + 3 * hour + 30 * minute, now + 9 * day),
         'Zgłoszenia nie są jeszcze przyjmowane.',
         r'Zgłoszenia nie są jeszcze przyjmowane\. Do początku: 2 dni, 3 godziny i (28|29|30) minut\.'),
        ('open', lambda now: (now - day, now + hour + 2 * minute + datetime.timedelta(seconds=30)),
         'Zgłoszenia są przyjmowane.',
         r'Zgłoszenia są przyjmowane\. Do końca: 1 godzina i (1 minuta|2 minuty)\.'),
        ('closed', lambda now: (None, now - hour),
         'Termin minął: zgłoszenia nie są już przyjmowane.',
         r'Termin minął: zgłoszenia nie są już przyjmowane\.'),
    ]
    browser = ctx.browser()
    for name, window, server_status, script_status in states:
        opens, closes = window(now_utc())
        log = ctx.log(opens=opens, closes=closes, name=name)
        html = log.get('/').decode()
        check(f'<p class="stan" id="stan">{server_status}</p>' in html,
              f'{name}: the server does not say {server_status!r}')
        browser.open(log.url)
        status = browser.text('#stan')
        check(re.fullmatch(script_status, status), f'{name}: status {status!r}')
        for element, moment in (('otwarcie', opens), ('zamkniecie', closes)):
            if moment is None:
                check(not browser.find_all('#' + element), f'{name}: {element} shown')
                continue
            check(browser.text('#' + element) == utc_text(moment) + ' UTC', f'{name}: {element}')
            expect_local(browser.text(f'.lokalny[data-dla="{element}"]'),
                         moment.astimezone(zoneinfo.ZoneInfo(TIMEZONE)))
        browser.screenshot('window_states-' + name)
        expect_clean(browser)


def case_csp(ctx):
    log = ctx.log()
    data = solution(4)
    registration = log.register(data)
    policy = None
    for path in ('/', '/strona.js', '/strona.css', '/ikona.svg'):
        with urllib.request.urlopen(log.url + path.lstrip('/'), timeout=WAIT) as reply:
            header = reply.headers.get('Content-Security-Policy')
        check(header, f'{path}: no Content-Security-Policy')
        policy = policy or header
        check(header == policy, f'{path}: a different policy {header!r}')
    directives = dict((d.strip().split(' ', 1) + [''])[:2] for d in policy.split(';'))
    expected = {'default-src': "'none'", 'script-src': "'self'", 'style-src': "'self'",
                'connect-src': "'self'", 'base-uri': "'none'", 'form-action': "'none'",
                'frame-ancestors': "'none'"}
    for name, value in expected.items():
        check(directives.get(name) == value, f'policy {name} is {directives.get(name)!r}')
    browser = ctx.browser()
    browser.open(log.url)
    browser.pick_file(write(os.path.join(ctx.dir, 'rozw.cpp'), data))
    expect_registered(browser, log, data, 'rozw.cpp', registration)
    browser.paste(sha256_hex(b'nic'))
    expect_not_registered(browser, 'unknown checksum')
    expect_clean(browser)
    # The policy holds: an injected inline script and a foreign image are refused, and reported.
    browser.driver.execute_script("""
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.body.append(s);
        const i = document.createElement('img');
        i.src = 'http://198.51.100.1/x.png';
        document.body.append(i);
    """)
    violations = wait_until('the violation reports', lambda: len(browser.driver.execute_script(
        'return window.__violations')) >= 2 and browser.driver.execute_script('return window.__violations'))
    check(not browser.driver.execute_script('return window.__inlineRan === true'),
          'an inline script ran')
    check(any(v.startswith('script-src') for v in violations)
          and any(v.startswith('img-src') for v in violations), f'reports: {violations}')
    browser.screenshot('csp')


def case_tampered_proof(ctx):
    """Proofs the server did not sign as they came are refused, each for its fault."""
    log = ctx.log()
    # The same log name under another key: only the key tells them apart.
    impostor = ctx.log(name='impostor')
    files = [solution(n) for n in range(5)]
    registrations = [log.register(data) for data in files]
    for data in files:
        impostor.register(data)
    target = files[2]
    checksum = sha256_hex(target)
    other_proof = log.get('/proof/' + sha256_hex(files[3]))

    def edit_line(proof, prefix, edit, occurrence=0):
        lines = proof.split(b'\n')
        positions = [i for i, line in enumerate(lines) if line.startswith(prefix)]
        lines[positions[occurrence]] = edit(lines[positions[occurrence]])
        return b'\n'.join(lines)

    def flip_base64(line, at, prefix=b''):
        raw = bytearray(base64.b64decode(line[len(prefix):]))
        raw[at] ^= 1
        return prefix + base64.b64encode(bytes(raw))

    def path_lines(proof):
        head = proof.split(b'\n\n')[0].split(b'\n')
        return head[3:]  # after header, extra, index

    def flip_path(proof):
        first = path_lines(proof)[0]
        return proof.replace(first + b'\n', flip_base64(first, 0) + b'\n', 1)

    def flip_signature(proof):
        return edit_line(proof, '— '.encode(), lambda line: line.rsplit(b' ', 1)[0] + b' ' +
                         flip_base64(line.rsplit(b' ', 1)[1], 10))

    def bump_index(proof):
        return edit_line(proof, b'index ', lambda line: b'index ' + str(int(line[6:]) + 1).encode())

    def drop_path_line(proof):
        return proof.replace(path_lines(proof)[-1] + b'\n', b'', 1)

    def other_root(proof):
        note_start = proof.index(b'\n\n') + 2
        lines = proof[note_start:].split(b'\n')
        lines[2] = flip_base64(lines[2], 31)
        return proof[:note_start] + b'\n'.join(lines)

    modes = [
        ('path_hash', flip_path, 'ścieżka dowodu nie prowadzi do korzenia'),
        ('path_short', drop_path_line, 'za krótka ścieżka'),
        ('checkpoint_root', other_root, 'ścieżka dowodu nie prowadzi do korzenia'),
        ('signature', flip_signature, 'podpis punktu kontrolnego jest nieprawidłowy'),
        ('index', bump_index, 'nie zgadza się z numerem wpisu'),
        ('other_entry', lambda proof: other_proof, 'dotyczy innej sumy kontrolnej'),
        ('other_key', lambda proof: impostor.get('/proof/' + checksum),
         'nie jest podpisany kluczem tego dziennika'),
        ('not_a_proof', lambda proof: b'<html>Blad</html>\n', 'to nie jest dowód'),
    ]
    proxy = TamperingProxy(log)
    ctx.cleanups.append(proxy.stop)
    browser = ctx.browser()
    browser.open(proxy.url)
    path = write(os.path.join(ctx.dir, 'rozw.cpp'), target)
    browser.pick_file(path)
    expect_registered(browser, log, target, 'untouched', registrations[2])
    for name, tamper, reason in modes:
        proxy.tamper = lambda _, proof, tamper=tamper: tamper(proof)
        browser.pick_file(path)
        kind, box = browser.result()
        check(kind == 'niepoprawny', f'{name}: expected a refused proof, got {kind}: {box.text}')
        check(reason in browser.text('#powod'), f'{name}: reason {browser.text("#powod")!r}')
        check(not browser.find_all('.sprawdzenia li[data-stan="ok"]'), f'{name}: shown as checked')
        browser.screenshot('tampered_proof-' + name)
    expect_clean(browser)


# ---------------------------------------------------------------- one verdict

MAX_PROOF = 1 << 20  # bytes, as `tq-collect check` reads a proof file
PKCS8_ED25519 = bytes.fromhex('302e020100300506032b657004220420')


def b64(data):
    return base64.b64encode(data).decode()


def loose_base64(data):
    """`data` in base64 with the unused bits of its last digit set: the same
    bytes to a lenient decoder such as atob, not the one canonical text."""
    text = b64(data)
    check(text.endswith('='), f'{len(data)} bytes have no unused bits in base64')
    alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'
    digits = text.rstrip('=')
    loose = digits[:-1] + alphabet[alphabet.index(digits[-1]) | 1] + text[len(digits):]
    check(base64.b64decode(loose) == data, 'the loose spelling decodes differently')
    return loose


class LogSigner:
    """Signs note texts with a log's key file, through the openssl command
    rather than tq-collect, as a log's key holder could sign anything."""

    def __init__(self, key_path, workdir):
        with open(key_path) as file:
            _, _, self.name, self.key_id, body = file.read().strip().split('+', 4)
        pem = ('-----BEGIN PRIVATE KEY-----\n%s\n-----END PRIVATE KEY-----\n'
               % b64(PKCS8_ED25519 + base64.b64decode(body)[1:]))
        # One file a key: a case may sign with several.
        self.pem = write(os.path.join(workdir, 'key-%s.pem' % self.key_id), pem.encode())
        self.workdir = workdir

    def sign(self, text, signature_text=b64):
        message = write(os.path.join(self.workdir, 'message'), text)
        signed = subprocess.run(['openssl', 'pkeyutl', '-sign', '-rawin', '-inkey', self.pem,
                                 '-in', message], capture_output=True, timeout=WAIT)
        check(signed.returncode == 0 and len(signed.stdout) == 64,
              f'openssl pkeyutl -sign: {signed.stderr!r}')
        payload = bytes.fromhex(self.key_id) + signed.stdout
        return text + f'\n{SIGNATURE_DASH}{self.name} {signature_text(payload)}\n'.encode()

    def cosignature_line(self, note_text, timestamp):
        """A cosignature/v1 line on a checkpoint's text at `timestamp`, as a
        witness holding this (cosigner) key would sign it."""
        message = b'cosignature/v1\ntime %d\n' % timestamp + note_text
        signed = self.sign(message)
        signature = base64.b64decode(signed.rsplit(b' ', 1)[1])[4:]
        payload = bytes.fromhex(self.key_id) + timestamp.to_bytes(8, 'big') + signature
        return f'{SIGNATURE_DASH}{self.name} {b64(payload)}'.encode()


def leaf_hash(data):
    return hashlib.sha256(b'\0' + data).digest()


def inclusion(leaf, index, size):
    """A made-up inclusion path for `index` in a tree of `size` leaves, and
    the root it leads to (RFC 9162, 2.1.3.2)."""
    fn, sn, root, path = index, size - 1, leaf, []
    while sn:
        hash_ = hashlib.sha256(b'path %d' % len(path)).digest()
        path.append(hash_)
        if fn & 1 or fn == sn:
            root = hashlib.sha256(b'\1' + hash_ + root).digest()
            while not fn & 1 and fn:
                fn, sn = fn >> 1, sn >> 1
        else:
            root = hashlib.sha256(b'\1' + root + hash_).digest()
        fn, sn = fn >> 1, sn >> 1
    return path, root


def receipt_bytes(number, time, checksum, origin=ORIGIN):
    return (f'Przyjęto zgłoszenie nr {number} o {time} UTC\nSHA-256: {checksum}\n'
            f'Dziennik: {origin}\n').encode()


def forged_proof(signer, receipt, index, size, extension=b'', root_text=b64):
    """A proof that the log's key signed: `receipt` as entry `index` of a tree
    of `size` entries, whatever the log itself holds."""
    path, root = inclusion(leaf_hash(receipt), index, size)
    checkpoint = f'{ORIGIN}\n{size}\n{root_text(root)}\n'.encode() + extension
    return (f'c2sp.org/tlog-proof@v1\nextra {b64(receipt)}\nindex {index}\n'.encode()
            + b''.join(f'{b64(hash_)}\n'.encode() for hash_ in path)
            + b'\n' + signer.sign(checkpoint))


def with_lines(proof, *lines):
    """The proof with signature lines added after the note's last one."""
    return proof + b''.join(line + b'\n' for line in lines)


def foreign_line(name='obcy.example/klucz', payload=bytes(range(68)), text=None):
    blob = b64(payload) if text is None else text
    return f'{SIGNATURE_DASH}{name} {blob}'.encode()


def padded_to(proof, size):
    """The proof with one foreign line whose name and payload make it `size` bytes."""
    room = size - len(proof) - len(foreign_line('x', b'').rstrip()) - 2
    digits = room // 4 * 4
    line = foreign_line('x' * (room - digits + 1), b'\xab' * (digits // 4 * 3))
    padded = with_lines(proof, line)
    check(len(padded) == size, f'padded to {len(padded)} bytes, not {size}')
    return padded


def page_verdict(kind):
    return {'zgloszone': 'przyjęte', 'niesprawdzone': 'niesprawdzone',
            'niepoprawny': 'odrzucone', 'niepotwierdzone': 'odrzucone'}.get(kind, kind)


def case_one_verdict(ctx):
    """One table of proofs, good and bad, through `tq-collect check` and the
    page, with and without Ed25519 in the browser. Each row says whether
    check accepts it and what a browser without Ed25519 says; with Ed25519
    the page accepts exactly what check accepts, and without it the page
    never says "przyjęte". Every row is run; all that disagree are listed."""
    log = ctx.log()
    files = [solution(n) for n in range(5)]
    registrations = [log.register(data) for data in files]
    checksums = [sha256_hex(data) for data in files]
    proofs = [log.get('/proof/' + checksum) for checksum in checksums]
    signer = LogSigner(os.path.join(log.dir, 'key'), ctx.dir)
    when = registrations[2]['time']
    genuine = proofs[2]

    def forged(number, time=when, size=None, **settings):
        return forged_proof(signer, receipt_bytes(number, time, checksums[2]), number,
                            size or number + 1, **settings)

    def signature_payload(proof, name):
        line = [line for line in proof.split(b'\n') if line.startswith(
            f'{SIGNATURE_DASH}{name} '.encode())][-1]
        return base64.b64decode(line.rsplit(b' ', 1)[1])

    def log_line(proof, edit):
        return edit_signature_line(proof, signer.name, edit)

    def first_path_line(proof, edit):
        lines = proof.split(b'\n')
        lines[3] = edit(lines[3])
        return b'\n'.join(lines)

    def extra_line(proof, edit):
        lines = proof.split(b'\n')
        lines[1] = b'extra ' + edit(lines[1][len(b'extra '):])
        return b'\n'.join(lines)

    def changed_log_signature(payload):
        return edit_signature_bytes(flipped(4 + 20))(foreign_line(signer.name, payload))

    log_payload = signature_payload(genuine, signer.name)
    other_key_id = bytes([log_payload[0] ^ 1]) + log_payload[1:]
    nobody = 'obcy.example/klucz'
    # name, the proof, entry of the file checked, check accepts, without Ed25519 the page says
    rows = [
        ('first_entry', proofs[0], 0, True, 'niesprawdzone'),
        ('inner_entry', genuine, 2, True, 'niesprawdzone'),
        ('last_entry_skipping_a_level', proofs[4], 4, True, 'niesprawdzone'),
        ('foreign_line', with_lines(genuine, foreign_line()), 2, True, 'niesprawdzone'),
        ('log_name_other_key_id', with_lines(genuine, foreign_line(signer.name, other_key_id)),
         2, True, 'niesprawdzone'),
        ('100_signature_lines', with_lines(genuine, *[foreign_line(f'{nobody}{n}')
                                                      for n in range(99)]),
         2, True, 'niesprawdzone'),
        ('proof_of_1_mib', padded_to(genuine, MAX_PROOF), 2, True, 'niesprawdzone'),
        ('signed_leap_day', forged(0, '2024-02-29 23:59:59'), 2, True, 'niesprawdzone'),
        ('signed_extension_line_with_del', forged(0, extension='rozszerzenie \x7f\n'.encode()),
         2, True, 'niesprawdzone'),
        ('signed_largest_index', forged(2**64 - 2, size=2**64 - 1), 2, True, 'niesprawdzone'),

        ('log_signature_changed', log_line(genuine, edit_signature_bytes(flipped(4 + 20))),
         2, False, 'niesprawdzone'),
        ('second_log_line_bad', with_lines(genuine, changed_log_signature(log_payload)),
         2, False, 'niesprawdzone'),
        ('foreign_empty_payload', with_lines(genuine, foreign_line(text='')), 2, False, 'odrzucone'),
        ('foreign_4_byte_payload', with_lines(genuine, foreign_line(payload=b'\1\2\3\4')),
         2, False, 'odrzucone'),
        ('foreign_name_with_space', with_lines(genuine, foreign_line('obcy example')),
         2, False, 'odrzucone'),
        ('foreign_name_with_u0001', with_lines(genuine, foreign_line('obcy\x01')),
         2, False, 'odrzucone'),
        ('foreign_name_with_nbsp', with_lines(genuine, foreign_line('obcy\xa0klucz')),
         2, False, 'odrzucone'),
        ('101_signature_lines', with_lines(genuine, *[foreign_line(f'{nobody}{n}')
                                                      for n in range(100)]),
         2, False, 'odrzucone'),
        ('proof_over_1_mib', padded_to(genuine, MAX_PROOF + 1), 2, False, 'odrzucone'),
        ('path_hash_loose_base64',
         first_path_line(genuine, lambda line: loose_base64(base64.b64decode(line)).encode()),
         2, False, 'odrzucone'),
        ('log_signature_loose_base64', log_line(genuine, lambda line: foreign_line(
            signer.name, text=loose_base64(log_payload))), 2, False, 'odrzucone'),
        ('receipt_loose_base64',
         extra_line(genuine, lambda text: loose_base64(base64.b64decode(text)).encode()),
         2, False, 'odrzucone'),
        ('signed_root_loose_base64', forged(0, root_text=loose_base64), 2, False, 'odrzucone'),
        ('signed_receipt_february_30', forged(0, '2025-02-30 12:00:00'), 2, False, 'odrzucone'),
        ('signed_receipt_at_24h', forged(0, '2025-11-05 24:00:00'), 2, False, 'odrzucone'),
        ('signed_receipt_at_25h', forged(0, '2025-11-05 25:00:00'), 2, False, 'odrzucone'),
        ('signed_index_2_64', forged(2**64, size=2**64 + 1), 2, False, 'odrzucone'),
        ('signed_index_2_70', forged(2**70, size=2**70 + 1), 2, False, 'odrzucone'),
        ('signed_extension_line_with_u0001', forged(0, extension=b'rozszerzenie \x01\n'),
         2, False, 'odrzucone'),
    ]

    proxy = TamperingProxy(log)
    ctx.cleanups.append(proxy.stop)
    served = {}
    proxy.tamper = lambda checksum, proof: served.get(checksum, proof)
    browsers = {'ed25519': ctx.browser(), 'no_ed25519': ctx.browser(before_page=(NO_ED25519,))}
    for browser in browsers.values():
        browser.open(proxy.url)
    paths = [write(os.path.join(ctx.dir, f'rozw{n}.cpp'), data) for n, data in enumerate(files)]
    proof_path = os.path.join(ctx.dir, 'dowod.tlog-proof')
    faults = []
    for name, proof, entry, accepted, without_ed25519 in rows:
        known_faults = len(faults)
        write(proof_path, proof)
        ran = subprocess.run([ctx.binary, 'check', proof_path, '--vkey', log.vkey, '--',
                              paths[entry]], capture_output=True, text=True, timeout=WAIT)
        said = (ran.stdout + ran.stderr).strip()
        if ran.returncode not in (0, 1) or (ran.returncode == 0) != accepted:
            faults.append(f'{name}: check exits {ran.returncode}, expected '
                          f'{0 if accepted else 1}: {said[:300]}')
        check_accepts = ran.returncode == 0
        served.clear()
        served[checksums[entry]] = proof
        for browser_name, browser in browsers.items():
            try:
                kind, box = browser.pick_file(paths[entry], timeout=15)
            except Failure:  # a page that never answers; the next pick starts afresh
                kind, box = 'no answer within 15 s', browser.find('#wynik')
            verdict = page_verdict(kind)
            expected = without_ed25519 if browser_name == 'no_ed25519' else (
                'przyjęte' if accepted else 'odrzucone')
            shown = box.text.replace('\n', ' ')[:300]
            if verdict != expected:
                faults.append(f'{name}: the page ({browser_name}) says {verdict}, expected '
                              f'{expected}: {shown}')
            # Whatever was expected, the page may never accept what check refuses.
            if verdict == 'przyjęte' and not check_accepts:
                faults.append(f'{name}: the page ({browser_name}) accepts what check refuses '
                              f'({said[:200]})')
            if browser_name == 'ed25519' and check_accepts and verdict != 'przyjęte':
                faults.append(f'{name}: the page refuses what check accepts: {shown}')
            if box.get_attribute('aria-busy') is not None:
                faults.append(f'{name}: the answer stays busy ({browser_name})')
            if verdict in ('przyjęte', 'niesprawdzone') and entry == 2 and name != 'inner_entry':
                number = browser.text('#numer')
                if not proof.decode('utf-8', 'replace').count(f'index {number}\n'):
                    faults.append(f'{name}: number {number} shown ({browser_name})')
            if len(faults) > known_faults:
                browser.screenshot(f'one_verdict-{name}-{browser_name}')
    for browser_name, browser in browsers.items():
        faults += [f'{browser_name}: {problem}' for problem in browser.problems()]
    check(not faults, f'{len(faults)} faults in {len(rows)} rows:\n  ' + '\n  '.join(faults))


def case_no_ed25519(ctx):
    log = ctx.log()
    data = solution(6)
    registration = log.register(data)
    browser = ctx.browser(before_page=(NO_ED25519,))
    browser.open(log.url)
    path = write(os.path.join(ctx.dir, "rozw'6.cpp"), data)
    browser.pick_file(path)
    # Nothing signed was checked, so nothing is claimed: the number and time
    # are shown as the proof's, with the command that does check them.
    expect_registered(browser, log, data, "rozw'6.cpp", registration, signature='uwaga',
                      kind='niesprawdzone')
    headline = browser.text('#wynik h3')
    check(headline == 'Dowodu nie sprawdzono w tej przeglądarce', f'the headline is {headline!r}')
    check('przyjęte' not in browser.text('#wynik'), 'the page says "przyjęte"')
    check('poleceniem' in browser.text('#powod'), f'the reason says {browser.text("#powod")!r}')
    warning = browser.text('.sprawdzenia li[data-sprawdzenie="podpis"]')
    check('nie sprawdzono' in warning, f'the warning says {warning!r}')
    # What the page tells the visitor to run does check the signature.
    checksum = sha256_hex(data)
    download_proof(browser, checksum)
    shutil.copy(path, browser.downloads)
    ran, command = run_shown_command(browser, ctx.binary, browser.downloads)
    check(ran.returncode == 0, f'{command!r} failed: {ran.stdout}{ran.stderr}')
    browser.screenshot('no_ed25519')
    expect_clean(browser)


def failing_crypto(method, error_name):
    """A browser whose Web Crypto `method` (importKey or verify) fails for
    Ed25519 with `error_name` (not the NotSupportedError of a browser without
    Ed25519)."""
    return """
(() => {
  const original = crypto.subtle.%s.bind(crypto.subtle);
  crypto.subtle.%s = function (...args) {
    const algorithm = args[%d];
    const name = typeof algorithm === 'string' ? algorithm : algorithm && algorithm.name;
    if (String(name).toLowerCase() === 'ed25519')
      return Promise.reject(new DOMException('test: Ed25519 failed', '%s'));
    return original(...args);
  };
})();
""" % (method, method, 2 if method == 'importKey' else 0, error_name)


def case_browser_errors(ctx):
    """A browser that has Ed25519 but fails to take the key or to verify says
    so, as its own error: never "not checked here" and never "przyjęte"."""
    log = ctx.log()
    data = solution(8)
    log.register(data)
    path = write(os.path.join(ctx.dir, 'rozw.cpp'), data)
    for method, error_name in (('importKey', 'DataError'), ('verify', 'OperationError')):
        browser = ctx.browser(before_page=(failing_crypto(method, error_name),))
        browser.open(log.url)
        kind, box = browser.pick_file(path)
        check(kind == 'blad', f'{method}: expected an error, got {kind}: {box.text}')
        reason = browser.text('#powod')
        check(f'{error_name}: test: Ed25519 failed' in reason, f'{method}: the reason is {reason!r}')
        check(box.get_attribute('aria-busy') is None, f'{method}: the answer stays busy')
        browser.screenshot(f'browser_errors-{method}')
        expect_clean(browser)


def case_escaping(ctx):
    """A log name full of HTML and shell syntax is shown as text and still checks."""
    origin = 'tq<i>szkoła</i>&amp;"\'/34'
    log = ctx.log(origin=origin)
    data = solution(7)
    registration = log.register(data)
    browser = ctx.browser()
    browser.open(log.url)
    check(browser.driver.title == f'Zgłoszenia konkursu TQ — {origin}',
          f'title {browser.driver.title!r}')
    check(not browser.find_all('i'), 'the log name became markup')
    check(browser.text('#dziennik') == origin, f'name shown as {browser.text("#dziennik")!r}')
    check(browser.text('#klucz') == log.vkey, 'key shown wrongly')
    shown = browser.driver.execute_script(
        "return document.getElementById('punkt-kontrolny').textContent")
    check(shown == log.get('/checkpoint').decode(), 'checkpoint shown wrongly')
    path = write(os.path.join(ctx.dir, 'rozw.cpp'), data)
    browser.pick_file(path)
    expect_registered(browser, log, data, 'rozw.cpp', registration)
    download_proof(browser, sha256_hex(data))
    shutil.copy(path, browser.downloads)
    ran, command = run_shown_command(browser, ctx.binary, browser.downloads)
    check(ran.returncode == 0, f'{command!r} failed: {ran.stdout}{ran.stderr}')
    browser.screenshot('escaping')
    expect_clean(browser)


# The second name would be markup if the page did not escape it.
WITNESSES = ('swiadek.tq.example/w1', 'swiadek<b>.tq&amp;/w2')


def witnessed_log(ctx, quorum=2, name='log', entries=3):
    """A log with two witnesses of its own, a few registrations and the
    checkpoint of them all cosigned by both."""
    log = ctx.log(name=name, witnesses=WITNESSES, quorum=quorum)
    files = [solution(n) for n in range(entries)]
    registrations = [log.register(data) for data in files]
    return log, files, registrations, log.wait_cosigned(entries)


def case_witnessed(ctx):
    """Both witnesses cosigned: the page checks each cosignature and the
    quorum, its command checks them too, and without JavaScript it lists them."""
    log, files, registrations, note = witnessed_log(ctx)
    browser = ctx.browser()
    browser.open(log.url)
    path = write(os.path.join(ctx.dir, 'rozw.cpp'), files[1])
    browser.pick_file(path)
    expect_registered(browser, log, files[1], 'rozw.cpp', registrations[1])
    states, quorum = witness_states(browser)
    check(states == dict.fromkeys(WITNESSES, 'ok') and quorum == 'ok',
          f'cosignatures {states}, quorum {quorum}')
    for witness in log.witnesses:
        shown = browser.text(f'.sprawdzenia li[data-swiadek="{witness.name}"]')
        expect_local(shown, cosignature_time(note, witness).astimezone(zoneinfo.ZoneInfo(TIMEZONE)))
    said = browser.text('.sprawdzenia li[data-sprawdzenie="kworum"]')
    check('spełnione' in said and '2 z 2' in said, f'the quorum says {said!r}')
    download_proof(browser, sha256_hex(files[1]))
    shutil.copy(path, browser.downloads)
    ran, command = run_shown_command(browser, ctx.binary, browser.downloads)
    check(all(f"--witness '{w.vkey}'" in command for w in log.witnesses)
          and '--quorum 2 ' in command and '--closes ' in command,
          f'the command checks no witness or no deadline: {command!r}')
    check(ran.returncode == 0 and 'co najmniej 2 z 2' in ran.stdout
          and 'Zgłoszono w terminie według świadków' in ran.stdout,
          f'{command!r}: {ran.stdout}{ran.stderr}')
    deadline = browser.find_all('.sprawdzenia li[data-sprawdzenie="termin"]')
    check(len(deadline) == 1 and deadline[0].get_attribute('data-stan') == 'ok'
          and 'przed terminem' in deadline[0].text, 'the deadline item: '
          f'{[(d.get_attribute("data-stan"), d.text) for d in deadline]}')
    browser.screenshot('witnessed')
    expect_clean(browser)

    plain = ctx.browser(javascript=False)
    plain.open(log.url)
    listed = [(item.find_element('css selector', '.nazwa').text,
               item.find_element('css selector', '.klucz-swiadka').text)
              for item in plain.find_all('#swiadkowie li')]
    check(listed == [(w.name, w.vkey) for w in log.witnesses], f'witnesses listed as {listed}')
    check(not plain.find_all('#swiadkowie b'), 'a witness name became markup')
    check(plain.text('#kworum') == '2 z 2', f'quorum shown as {plain.text("#kworum")!r}')
    check('co najmniej 2 z 2 świadków' in plain.text('#o-swiadkach'), 'no word on the witnesses')
    notice = plain.text('#sprawdz noscript p')
    check(all(f"--witness '{w.vkey}'" in notice for w in log.witnesses) and '--quorum 2' in notice
          and '--closes ' in notice and '/cosigned-proof/SUMA_KONTROLNA' in notice,
          f'the notice\'s command checks no witness or no deadline: {notice!r}')
    plain.screenshot('witnessed-no_javascript')
    expect_clean(plain)

    # The witnesses' list and the longer command fit a phone.
    phone = ctx.browser(phone=True)
    phone.open(log.url)
    phone.pick_file(path)
    scroll, client = phone.no_horizontal_scroll()
    check(scroll <= client, f'a phone scrolls sideways ({scroll} > {client} px)')
    phone.screenshot('witnessed-phone')
    expect_clean(phone)

    # With a witness down nothing new is cosigned: a fresh registration is not
    # published yet, and the page says why that may be.
    log.witnesses[1].server.stop()
    fresh = solution(100)
    log.register(fresh)
    browser.pick_file(write(os.path.join(ctx.dir, 'nowe.cpp'), fresh))
    # Its receipt is out, so the page says it waits, never "not registered".
    kind, box = browser.result()
    check(kind == 'czeka', f'a registration not yet cosigned: expected "waits", got {kind}: '
          f'{box.text}')
    reason = browser.text('#powod')
    check('nie jest jeszcze opublikowany' in reason, f'the reason says {reason!r}')
    check('świadkowie kontrasygnują' in box.text, f'the witnesses are not named: {box.text!r}')
    browser.screenshot('witnessed-not_yet_cosigned')
    expect_clean(browser)


def relabelled(key_text, name):
    """A witness's verifier key under another name, with the key ID that name
    makes: a valid key text of the same witness."""
    body = base64.b64decode(key_text.split('+', 2)[2])
    key_id = hashlib.sha256(name.encode() + b'\n' + body).digest()[:4]
    return f'{name}+{key_id.hex()}+{b64(body)}'


def case_witness_key_twice(ctx):
    """A witness counts once, by its key. The page's list with the first
    witness's key also under a second name (as a server that let one key in
    twice would list it), and the proof with that witness's line relabelled
    under the second name (a cosignature does not sign the name, so it
    verifies): the page refuses the list, as tq-collect refuses such
    --witness options, rather than count one witness as a quorum of 2. The
    same proof against the list as served is confirmed (the control)."""
    log, files, registrations, _ = witnessed_log(ctx)
    first = log.witnesses[0]
    second_name = 'swiadek.tq.example/drugi'
    again = relabelled(first.vkey, second_name)
    proxy = TamperingProxy(log)
    ctx.cleanups.append(proxy.stop)

    def relabel(_, proof):
        lines = [line for line in proof.split(b'\n')
                 if line.startswith(f'{SIGNATURE_DASH}{first.name} '.encode())]
        check(len(lines) == 1, f'{len(lines)} lines of {first.name} in the proof')
        payload = base64.b64decode(lines[0].rsplit(b' ', 1)[1])
        key_id = bytes.fromhex(again.split('+')[1])
        return with_lines(proof, f'{SIGNATURE_DASH}{second_name} {b64(key_id + payload[4:])}'.encode())

    proxy.tamper = relabel
    path = write(os.path.join(ctx.dir, 'rozw.cpp'), files[1])
    browser = ctx.browser()
    browser.open(proxy.url)
    browser.pick_file(path)
    expect_registered(browser, log, files[1], 'the list as served', registrations[1])
    states, quorum = witness_states(browser)
    check(states == dict.fromkeys(WITNESSES, 'ok') and quorum == 'ok',
          f'the list as served: cosignatures {states}, quorum {quorum}')

    browser.open(proxy.url)
    browser.driver.execute_script(
        "document.querySelectorAll('#swiadkowie .klucz-swiadka')[1].textContent = arguments[0];",
        again)
    browser.pick_file(path)
    kind, box = browser.result()
    reason = browser.text('#powod') if browser.find_all('#powod') else ''
    check(kind == 'niepoprawny' and f'świadek {first.name} podany na stronie drugi raz jako '
          f'{second_name} (ten sam klucz publiczny)' in reason,
          f'one key under two names: {kind}: {box.text}')
    check(not browser.find_all('.sprawdzenia li[data-sprawdzenie="kworum"]'),
          'one key under two names: a quorum is shown')
    browser.screenshot('witness_key_twice')
    expect_clean(browser)


def case_witness_cosignatures(ctx):
    """Changed, missing and foreign cosignature lines, against quorums of 2
    and 1 of the 2 witnesses: a line of a key the page does not know is
    ignored, a witness with no valid line fails, a bad line beside a valid
    one is passed over, and only a quorum that is not met takes away the
    confirmation."""
    w1, w2 = WITNESSES

    def tampers(*edits):
        def tamper(proof):
            for edit in edits:
                proof = edit(proof)
            return proof
        return tamper

    def on_line(name, edit):
        return lambda proof: edit_signature_line(proof, name, edit)

    def changed(name, at):
        return on_line(name, edit_signature_bytes(flipped(at)))

    def shortened(name):
        return on_line(name, edit_signature_bytes(lambda raw: raw[:-1]))

    def dropped(name):
        return on_line(name, lambda line: None)

    def beside(name, edit):
        """A copy of `name`'s line, edited, added after it."""
        return on_line(name, lambda line: line + b'\n' + edit(line))

    def renamed(line):
        return line.replace(w1.encode(), b'swiadek.tq.example/obcy', 1)

    key_id_byte, time_byte, signature_byte = 0, 4 + 7, 4 + 8 + 20
    rows = [
        # quorum, row, the proof's tamper, result, cosignatures, quorum item, reason
        (2, 'untouched', tampers(), 'zgloszone', ('ok', 'ok'), 'ok', None),
        (2, 'signature_changed', changed(w1, signature_byte), 'niepotwierdzone', ('zla', 'ok'),
         'zle', 'jest nieprawidłowa'),
        (2, 'time_changed', changed(w2, time_byte), 'niepotwierdzone', ('ok', 'zla'), 'zle',
         'jest nieprawidłowa'),
        (2, 'shortened', shortened(w1), 'niepotwierdzone', ('zla', 'ok'), 'zle',
         'jest nieprawidłowa'),
        (2, 'missing', dropped(w2), 'niepotwierdzone', ('ok', 'brak'), 'zle', 'za mało świadków'),
        (2, 'both_missing', tampers(dropped(w1), dropped(w2)), 'niepotwierdzone', ('brak', 'brak'),
         'zle', 'za mało świadków'),
        (2, 'unknown_cosigner', beside(w1, lambda line: edit_signature_bytes(
            flipped(signature_byte))(renamed(line))), 'zgloszone', ('ok', 'ok'), 'ok', None),
        (2, 'unknown_key_id', beside(w1, edit_signature_bytes(
            lambda raw: flipped(signature_byte)(flipped(key_id_byte)(raw)))),
         'zgloszone', ('ok', 'ok'), 'ok', None),
        (2, 'bad_line_beside_valid', beside(w1, edit_signature_bytes(flipped(signature_byte))),
         'zgloszone', ('ok', 'ok'), 'ok', None),
        (1, 'one_changed', changed(w1, signature_byte), 'zgloszone', ('zla', 'ok'), 'ok', None),
        (1, 'one_missing', dropped(w1), 'zgloszone', ('brak', 'ok'), 'ok', None),
        (1, 'both_changed', tampers(changed(w1, signature_byte), changed(w2, signature_byte)),
         'niepotwierdzone', ('zla', 'zla'), 'zle', 'jest nieprawidłowa'),
    ]
    browser = ctx.browser()
    for quorum in (2, 1):
        log, files, registrations, _ = witnessed_log(ctx, quorum=quorum, name=f'quorum{quorum}')
        proxy = TamperingProxy(log, newest_for_cosigned=True)
        ctx.cleanups.append(proxy.stop)
        browser.open(proxy.url)
        path = write(os.path.join(ctx.dir, f'rozw{quorum}.cpp'), files[2])
        for row_quorum, name, tamper, kind, cosignatures, quorum_state, reason in rows:
            if row_quorum != quorum:
                continue
            what = f'quorum {quorum}, {name}'
            served = []
            proxy.tamper = lambda _, proof, tamper=tamper: served.append(tamper(proof)) or served[-1]
            browser.pick_file(path)
            expect_registered(browser, log, files[2], what, registrations[2], kind=kind)
            # check, given the same witnesses and quorum, agrees on the very bytes served.
            proof_path = write(os.path.join(ctx.dir, 'dowod.tlog-proof'), served[-1])
            witness_args = [arg for w in log.witnesses for arg in ('--witness', w.vkey)]
            ran = subprocess.run([ctx.binary, 'check', proof_path, '--vkey', log.vkey,
                                  *witness_args, '--quorum', str(quorum), '--', path],
                                 capture_output=True, text=True, timeout=WAIT)
            check(ran.returncode == (0 if kind == 'zgloszone' else 1),
                  f'{what}: the page says {kind}, check exits {ran.returncode}: '
                  f'{ran.stdout}{ran.stderr}')
            states, shown_quorum = witness_states(browser)
            check(states == dict(zip(WITNESSES, cosignatures)) and shown_quorum == quorum_state,
                  f'{what}: cosignatures {states}, quorum {shown_quorum}')
            if reason:
                check(reason in browser.text('#powod'), f'{what}: reason {browser.text("#powod")!r}')
            else:
                check(not browser.find_all('#powod'), f'{what}: a reason is given')
            if 'zla' in cosignatures and kind == 'zgloszone':
                said = browser.text('.sprawdzenia li[data-sprawdzenie="kworum"]')
                check('zgłosić organizatorom' in said, f'{what}: the quorum says {said!r}')
            browser.screenshot(f'witness_cosignatures-{quorum}-{name}')
    expect_clean(browser)


def case_witnessed_deadline(ctx):
    """When the quorum cosigned the proof's checkpoint, against the deadline
    and its 10 s grace: the proof of an entry later covered by a late
    checkpoint is against the earliest, in time; cosignatures re-signed
    at chosen times around the limit give the page's verdict and check's
    (with --closes, as the page's command has it) on the very bytes served."""
    closes = now_utc().replace(microsecond=0) + datetime.timedelta(hours=2)
    log = ctx.log(witnesses=WITNESSES, closes=closes)
    data = solution(0)
    registration = log.register(data)
    log.wait_cosigned(1)
    for n in range(1, 3):
        log.register(solution(n))
    log.wait_cosigned(3)
    first = log.get('/cosigned-proof/' + sha256_hex(data))
    check(first.split(b'\n\n', 1)[1].split(b'\n')[1] == b'1',
          f'/cosigned-proof of entry 0 is not against the checkpoint of size 1: {first!r}')

    signers = [LogSigner(os.path.join(log.dir, f'witness{n}', 'key'), ctx.dir)
               for n in range(len(WITNESSES))]

    def cosigned_at(timestamp):
        def tamper(_, proof):
            head, note = proof.split(b'\n\n', 1)
            text = note.split(b'\n\n', 1)[0] + b'\n'
            for signer in signers:
                proof = edit_signature_line(proof, signer.name,
                                            lambda line, s=signer: s.cosignature_line(text, timestamp))
            return proof
        return tamper

    limit = int(closes.timestamp()) + 10
    # row, the witnesses' time, the page's verdict, the deadline item, check's exit and line
    rows = [
        ('an_hour_before', limit - 10 - 3600, 'zgloszone', 'ok', 0, 'w terminie według świadków'),
        ('last_second_of_grace', limit - 1, 'zgloszone', 'ok', 0, 'w terminie według świadków'),
        ('at_the_limit', limit, 'po_terminie', 'zle', 1, 'po terminie według świadków'),
        ('a_day_late', limit + 86400, 'po_terminie', 'zle', 1, 'po terminie według świadków'),
    ]
    browser = ctx.browser()
    browser.open(log.url)
    path = write(os.path.join(ctx.dir, 'rozw.cpp'), data)
    shown, box = browser.pick_file(path)
    entry = browser.text('.sprawdzenia li[data-sprawdzenie="wpis"]')
    check(shown == 'zgloszone' and '(wpisów: 1)' in entry,
          f'the page checks entry 0 not against the earliest cosigned tree: {shown}: {entry!r}')

    proxy = TamperingProxy(log)
    ctx.cleanups.append(proxy.stop)
    browser.open(proxy.url)
    failures = []
    for name, timestamp, kind, state, code, said in rows:
        served = []
        tamper = cosigned_at(timestamp)
        proxy.tamper = lambda checksum, proof, tamper=tamper: (
            served.append(tamper(checksum, proof)) or served[-1])
        shown, box = browser.pick_file(path)
        item = browser.find_all('.sprawdzenia li[data-sprawdzenie="termin"]')
        got_state = item[0].get_attribute('data-stan') if item else None
        reason = browser.text('#powod') if browser.find_all('#powod') else ''
        proof_path = write(os.path.join(ctx.dir, f'{name}.tlog-proof'), served[-1])
        ran = subprocess.run([ctx.binary, 'check', proof_path, '--vkey', log.vkey,
                              *[a for w in log.witnesses for a in ('--witness', w.vkey)],
                              '--closes', rfc3339(closes), '--', path],
                             capture_output=True, text=True, timeout=WAIT)
        if (shown, got_state) != (kind, state) or (kind == 'po_terminie' and
                                                   'po terminie' not in reason):
            failures.append(f'{name}: the page says {shown}, deadline item {got_state} '
                            f'({reason!r}); expected {kind}, {state}: {box.text}')
        if ran.returncode != code or said not in ran.stdout:
            failures.append(f'{name}: check --closes exits {ran.returncode}, expected {code} '
                            f'with {said!r}: {ran.stdout}{ran.stderr}')
        browser.screenshot(f'witnessed_deadline-{name}')
    check(not failures, '\n'.join(failures))
    expect_registered(browser, log, data, 'rozw.cpp', registration, kind='po_terminie')
    expect_clean(browser)


def case_witnessed_no_ed25519(ctx):
    """Without Ed25519 the cosignatures are left to the shown command, which
    checks them: it passes, and refuses the proof once a cosignature is changed."""
    log, files, registrations, _ = witnessed_log(ctx)
    browser = ctx.browser(before_page=(NO_ED25519,))
    browser.open(log.url)
    path = write(os.path.join(ctx.dir, 'rozw.cpp'), files[0])
    browser.pick_file(path)
    expect_registered(browser, log, files[0], 'rozw.cpp', registrations[0], signature='uwaga',
                      kind='niesprawdzone')
    states, quorum = witness_states(browser)
    check(states == dict.fromkeys(WITNESSES, 'niesprawdzona') and quorum == 'uwaga',
          f'cosignatures {states}, quorum {quorum}')
    proof_path, proof = download_proof(browser, sha256_hex(files[0]))
    shutil.copy(path, browser.downloads)
    ran, command = run_shown_command(browser, ctx.binary, browser.downloads)
    check(all(f"--witness '{w.vkey}'" in command for w in log.witnesses)
          and '--quorum 2 ' in command, f'the command checks no witness: {command!r}')
    check(ran.returncode == 0, f'{command!r} failed: {ran.stdout}{ran.stderr}')
    write(proof_path, edit_signature_line(proof, WITNESSES[1],
                                          edit_signature_bytes(flipped(4 + 8 + 20))))
    ran, _ = run_shown_command(browser, ctx.binary, browser.downloads)
    check(ran.returncode == 1 and 'Dowód niepoprawny' in ran.stdout,
          f'{command!r} passed a changed cosignature: {ran.stdout}{ran.stderr}')
    browser.screenshot('witnessed_no_ed25519')
    expect_clean(browser)

    # A missing cosignature puts the quorum out of reach, which needs no
    # Ed25519 to see: the page refuses the proof, as check does.
    proxy = TamperingProxy(log)
    ctx.cleanups.append(proxy.stop)
    proxy.tamper = lambda _, proof: edit_signature_line(proof, WITNESSES[1], lambda line: None)
    browser.open(proxy.url)
    kind, box = browser.pick_file(path)
    check(kind == 'niepotwierdzone', f'a missing cosignature: {kind}: {box.text}')
    write(proof_path, edit_signature_line(proof, WITNESSES[1], lambda line: None))
    ran, _ = run_shown_command(browser, ctx.binary, browser.downloads)
    check(ran.returncode == 1, f'check passed a missing cosignature: {ran.stdout}{ran.stderr}')
    browser.screenshot('witnessed_no_ed25519-missing')
    expect_clean(browser)


CASES = {name[len('case_'):]: function for name, function in globals().items()
         if name.startswith('case_')}


class Context:
    def __init__(self, binary, screenshots, workdir):
        self.binary = binary
        self.screenshots = screenshots
        self.dir = workdir
        self.cleanups = []
        self.browsers = []

    def log(self, **settings):
        log = Log(self.binary, self.dir, **settings)
        self.cleanups.append(log.stop)
        return log

    def browser(self, **settings):
        browser = Browser(self.dir, self.screenshots, **settings)
        self.browsers.append(browser)
        self.cleanups.append(browser.quit)
        return browser

    def screenshot_failure(self, case):
        for n, browser in enumerate(self.browsers):
            with contextlib.suppress(Exception):
                browser.screenshot(f'{case}-failure{n or ""}')

    def close(self):
        errors = []
        for cleanup in reversed(self.cleanups):
            try:
                cleanup()
            except Exception as error:  # every cleanup runs; the first error is told
                errors.append(error)
        if errors:
            raise errors[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('--list', action='store_true')
    parser.add_argument('--binary')
    parser.add_argument('--screenshots')
    parser.add_argument('case', nargs='?')
    args = parser.parse_args()
    if args.list:
        print('\n'.join(CASES))
        return 0
    if not (args.binary and args.screenshots and args.case in CASES):
        parser.error('--binary, --screenshots and one of the cases are needed')
    try:
        __import__('selenium')
    except ImportError:
        print('page tests need Selenium: apt-get install python3-selenium '
              f'(and run them with /usr/bin/python3, not {sys.executable})', file=sys.stderr)
        return 1
    # The directory shows the last run only: no screenshot of an earlier failure stays.
    if os.path.isdir(args.screenshots):
        for name in os.listdir(args.screenshots):
            if re.fullmatch(re.escape(args.case) + r'(-.*)?\.png', name):
                os.remove(os.path.join(args.screenshots, name))
    workdir = tempfile.mkdtemp(prefix='tq-page-')
    ctx = Context(os.path.abspath(args.binary), args.screenshots, workdir)
    try:
        try:
            CASES[args.case](ctx)
        except Exception:
            ctx.screenshot_failure(args.case)
            raise
        finally:
            ctx.close()
    except Failure as failure:
        print(f'FAIL {args.case}: {failure}', file=sys.stderr)
        return 1
    finally:
        # Browser profiles are large; the screenshots tell what happened.
        shutil.rmtree(workdir, ignore_errors=True)
    print(f'ok {args.case}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
