"""Independent checks of tq-collect's outputs, standard library only:
C2SP signed notes (Ed25519 checked with the openssl command), key texts
(the log's and its witnesses'), cosignature lines, tlog-checkpoint and
tlog-proof texts, RFC 6962 tree hashing and receipts; and, to write a log
entry the way the server does, a signer of notes (Ed25519 signed with the
openssl command) and the receipt, checkpoint and node values it stores."""

import base64
import binascii
import datetime
import hashlib
import os
import re
import subprocess
import tempfile

ED25519_DER_PREFIX = bytes.fromhex("302a300506032b6570032100")
SIG_DASH = "\u2014"
RECEIPT_RE = re.compile(
    r"Przyjęto zgłoszenie nr (0|[1-9][0-9]*) o "
    r"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}) UTC\n"
    r"SHA-256: ([0-9a-f]{64})\n"
    r"Dziennik: (\S+)\n")


class Invalid(Exception):
    pass


def unb64(text):
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError) as exc:
        raise Invalid("bad base64 %r: %s" % (text, exc))


# ---------------------------------------------------------------- keys

def key_id(name, public_key):
    return hashlib.sha256(name.encode() + b"\n\x01" + public_key).digest()[:4]


class Verifier:
    """A verifier key text: <name>+<8 hex key ID>+<base64(0x01 || key)>."""

    def __init__(self, text):
        self.text = text.strip()
        m = re.fullmatch(r"([^+\s]+)\+([0-9a-f]{8})\+([A-Za-z0-9+/=]+)", self.text)
        if not m:
            raise Invalid("verifier key %r is not <name>+<8 hex>+<base64>" % self.text)
        self.name, self.id_hex = m.group(1), m.group(2)
        raw = unb64(m.group(3))
        if len(raw) != 33 or raw[0] != 1:
            raise Invalid("verifier key body is not 0x01 + 32 bytes: %s" % raw.hex())
        self.public_key = raw[1:]
        if key_id(self.name, self.public_key).hex() != self.id_hex:
            raise Invalid("key ID %s does not match the key (expected %s)"
                          % (self.id_hex, key_id(self.name, self.public_key).hex()))

    def pem(self):
        der = ED25519_DER_PREFIX + self.public_key
        body = base64.encodebytes(der).decode().replace("\n", "")
        return "-----BEGIN PUBLIC KEY-----\n%s\n-----END PUBLIC KEY-----\n" % body

    def ed25519_ok(self, message, signature):
        """Checks the signature with `openssl pkeyutl`, not with tq-collect's code."""
        memo = self.__dict__.setdefault("_checked", {})
        if (message, signature) not in memo:
            memo[(message, signature)] = self._openssl_verify(message, signature)
        return memo[(message, signature)]

    def _openssl_verify(self, message, signature):
        with tempfile.TemporaryDirectory(prefix="tq-sig-") as tmp:
            paths = {n: os.path.join(tmp, n) for n in ("key.pem", "sig", "msg")}
            for name, data in (("key.pem", self.pem().encode()), ("sig", signature),
                               ("msg", message)):
                with open(paths[name], "wb") as f:
                    f.write(data)
            r = subprocess.run(["openssl", "pkeyutl", "-verify", "-rawin", "-pubin",
                                "-inkey", paths["key.pem"], "-sigfile", paths["sig"],
                                "-in", paths["msg"]], capture_output=True)
            return r.returncode == 0 and b"Signature Verified Successfully" in r.stdout


class CosignatureKey:
    """A witness verifier key: <name>+<8 hex>+<base64(0x04 || key)>."""

    def __init__(self, text):
        self.text = text.strip()
        m = re.fullmatch(r"([^+\s]+)\+([0-9a-f]{8})\+([A-Za-z0-9+/=]+)", self.text)
        if not m:
            raise Invalid("witness key %r is not <name>+<8 hex>+<base64>" % self.text)
        self.name, self.id_hex = m.group(1), m.group(2)
        raw = unb64(m.group(3))
        if len(raw) != 33 or raw[0] != 4:
            raise Invalid("witness key body is not 0x04 + 32 bytes: %s" % raw.hex())
        want = hashlib.sha256(self.name.encode() + b"\n" + raw).digest()[:4].hex()
        if want != self.id_hex:
            raise Invalid("witness key ID %s, computed %s" % (self.id_hex, want))
        self.ed25519 = Verifier.__new__(Verifier)
        self.ed25519.public_key = raw[1:]

    def check_line(self, line, text):
        """The timestamp of a cosignature/v1 line over checkpoint `text`, or Invalid."""
        m = re.fullmatch(SIG_DASH + r" (\S+) ([A-Za-z0-9+/=]+)\n", line)
        if not m or m.group(1) != self.name:
            raise Invalid("not a signature line of %s: %r" % (self.name, line))
        raw = unb64(m.group(2))
        if len(raw) != 4 + 8 + 64 or raw[:4].hex() != self.id_hex:
            raise Invalid("cosignature carries %d bytes / key ID %s" % (len(raw), raw[:4].hex()))
        timestamp = int.from_bytes(raw[4:12], "big")
        message = ("cosignature/v1\ntime %d\n" % timestamp + text).encode()
        if not self.ed25519.ed25519_ok(message, raw[12:]):
            raise Invalid("cosignature does not verify over %r" % message)
        return timestamp


def seed_public_key(seed):
    """The Ed25519 public key of a seed, via openssl (PKCS#8 from the raw seed)."""
    der = bytes.fromhex("302e020100300506032b657004220420") + seed
    pem = ("-----BEGIN PRIVATE KEY-----\n%s\n-----END PRIVATE KEY-----\n"
           % base64.b64encode(der).decode())
    r = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"],
                       input=pem.encode(), capture_output=True, check=True)
    assert r.stdout.startswith(ED25519_DER_PREFIX), r.stdout.hex()
    return r.stdout[len(ED25519_DER_PREFIX):]


class Signer:
    """A signer key text, PRIVATE+KEY+<name>+<8 hex key ID>+<base64(0x01 || seed)>,
    that signs notes with `openssl pkeyutl`, not with tq-collect's code."""

    def __init__(self, text):
        m = re.fullmatch(r"PRIVATE\+KEY\+([^+\s]+)\+([0-9a-f]{8})\+([A-Za-z0-9+/=]+)",
                         text.strip())
        if not m:
            raise Invalid("signer key is not PRIVATE+KEY+<name>+<8 hex>+<base64>")
        self.name, self.id_hex = m.group(1), m.group(2)
        raw = unb64(m.group(3))
        if len(raw) != 33 or raw[0] != 1:
            raise Invalid("signer key body is not 0x01 + 32 bytes")
        self.seed = raw[1:]
        public_key = seed_public_key(self.seed)
        self.verifier = Verifier("%s+%s+%s" % (self.name, self.id_hex, base64.b64encode(
            b"\x01" + public_key).decode()))

    def sign(self, text):
        """The signed note of `text` (str, ending in a newline), as bytes."""
        data = text.encode("utf-8")
        if not data.endswith(b"\n"):
            raise Invalid("note text %r does not end in a newline" % text)
        der = bytes.fromhex("302e020100300506032b657004220420") + self.seed
        pem = ("-----BEGIN PRIVATE KEY-----\n%s\n-----END PRIVATE KEY-----\n"
               % base64.b64encode(der).decode())
        with tempfile.TemporaryDirectory(prefix="tq-sign-") as tmp:
            key_path, msg_path = os.path.join(tmp, "key.pem"), os.path.join(tmp, "msg")
            with open(os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
                f.write(pem)
            with open(msg_path, "wb") as f:
                f.write(data)
            r = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key_path,
                                "-in", msg_path], capture_output=True)
        if r.returncode != 0 or len(r.stdout) != 64:
            raise Invalid("openssl pkeyutl -sign: %d %r" % (r.returncode, r.stderr))
        payload = bytes.fromhex(self.id_hex) + r.stdout
        line = "%s %s %s\n" % (SIG_DASH, self.name, base64.b64encode(payload).decode())
        return data + b"\n" + line.encode("utf-8")


# ---------------------------------------------------------------- notes

def open_note(note, verifier):
    """Returns the text of a signed note carrying a valid signature by `verifier`."""
    if isinstance(note, bytes):
        try:
            note = note.decode("utf-8")
        except UnicodeDecodeError as exc:
            raise Invalid("note is not UTF-8: %s" % exc)
    cut = note.rfind("\n\n")
    if cut < 0 or not note.endswith("\n"):
        raise Invalid("no blank line before the signatures / no final newline: %r" % note)
    text, sigs = note[:cut + 1], note[cut + 2:]
    found = False
    for line in sigs[:-1].split("\n"):
        m = re.fullmatch(SIG_DASH + r" (\S+) ([A-Za-z0-9+/=]+)", line)
        if not m:
            raise Invalid("bad signature line %r" % line)
        raw = unb64(m.group(2))
        if m.group(1) != verifier.name or raw[:4].hex() != verifier.id_hex:
            continue
        if len(raw) != 68:
            raise Invalid("signature line carries %d bytes, expected 68" % len(raw))
        if not verifier.ed25519_ok(text.encode(), raw[4:]):
            raise Invalid("Ed25519 signature does not verify over %r" % text)
        found = True
    if not found:
        raise Invalid("no signature line by %s+%s in %r" % (verifier.name, verifier.id_hex, sigs))
    return text


def receipt_text(index, received, sha256, origin):
    """The text a receipt signs; `received` in whole seconds since 1970 UTC."""
    stamp = datetime.datetime.fromtimestamp(received, datetime.timezone.utc)
    return ("Przyjęto zgłoszenie nr %d o %s UTC\nSHA-256: %s\nDziennik: %s\n"
            % (index, stamp.strftime("%Y-%m-%d %H:%M:%S"), sha256, origin))


def checkpoint_text(origin, size, root):
    return "%s\n%d\n%s\n" % (origin, size, base64.b64encode(root).decode())


class Receipt:
    def __init__(self, note, verifier, signature=True):
        self.note = note
        if signature:
            self.text = open_note(note, verifier)
        else:  # the caller compares the bytes with a receipt checked before
            self.text = note.decode("utf-8").rpartition("\n\n")[0] + "\n"
        m = RECEIPT_RE.fullmatch(self.text)
        if not m:
            raise Invalid("receipt text is not the three expected lines: %r" % self.text)
        self.index = int(m.group(1))
        self.time = datetime.datetime.strptime(m.group(2), "%Y-%m-%d %H:%M:%S").replace(
            tzinfo=datetime.timezone.utc)
        self.sha256 = m.group(3)
        self.origin = m.group(4)
        if self.origin != verifier.name:
            raise Invalid("receipt names log %r, the key is %r" % (self.origin, verifier.name))
        # The signature line must be exactly the one documented: one signer.
        sig_lines = note.decode()[len(self.text) + 1:].splitlines()
        if len(sig_lines) != 1:
            raise Invalid("receipt has %d signature lines" % len(sig_lines))


class Checkpoint:
    def __init__(self, note, verifier):
        self.note = note
        text = open_note(note, verifier)
        lines = text.split("\n")[:-1]
        if len(lines) < 3 or not re.fullmatch(r"0|[1-9][0-9]*", lines[1]):
            raise Invalid("checkpoint text %r is not origin/size/root" % text)
        self.origin, self.size, self.root = lines[0], int(lines[1]), unb64(lines[2])
        if len(self.root) != 32:
            raise Invalid("checkpoint root is %d bytes" % len(self.root))
        if self.origin != verifier.name:
            raise Invalid("checkpoint origin %r, key %r" % (self.origin, verifier.name))


# ---------------------------------------------------------------- RFC 6962

def leaf_hash(data):
    return hashlib.sha256(b"\x00" + data).digest()


def node_hash(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def tree_root(leaves):
    """MTH over leaf data, straight from RFC 6962 2.1."""
    if not leaves:
        return hashlib.sha256(b"").digest()
    if len(leaves) == 1:
        return leaf_hash(leaves[0])
    k = 1
    while k * 2 < len(leaves):
        k *= 2
    return node_hash(tree_root(leaves[:k]), tree_root(leaves[k:]))


def complete_subtrees(leaves):
    """(level, index) -> MTH of every aligned complete subtree of 2^level
    leaves: the nodes a log of these leaves keeps."""
    nodes, width, level = {}, 1, 0
    while width <= len(leaves):
        for i in range(len(leaves) // width):
            nodes[(level, i)] = tree_root(leaves[i * width:(i + 1) * width])
        width, level = width * 2, level + 1
    return nodes


def nodes_added_by_last(leaves):
    """The subtrees the last of `leaves` completes: its leaf and each one it ends."""
    n, nodes, width, level = len(leaves), {}, 1, 0
    if n == 0:
        raise Invalid("no leaf was added")
    while n % width == 0:
        nodes[(level, (n - 1) // width)] = tree_root(leaves[n - width:])
        width, level = width * 2, level + 1
    return nodes


def node_id(level, index):
    """The key of a node in tq-collect's database: its place in the order the
    tree makes nodes, each leaf followed by the nodes it completes."""
    last_leaf = ((index + 1) << level) - 1
    return 2 * last_leaf - bin(last_leaf).count("1") + level


def stored_nodes(db):
    """(level, index) -> hash of each node an open log database keeps; a row
    at no node's place of its size shows as ("unplaced", id)."""
    (size,) = db.execute("SELECT count(*) FROM entries").fetchone()
    by_id = dict(db.execute("SELECT id, hash FROM nodes"))
    nodes = {}
    for level in range(size.bit_length()):
        for index in range(size >> level):
            value = by_id.pop(node_id(level, index), None)
            if value is not None:
                nodes[(level, index)] = value
    nodes.update({("unplaced", at): value for at, value in by_id.items()})
    return nodes


def inclusion_root(leaf, index, size, path):
    """RFC 9162 2.1.3.2: the root the path leads to, or Invalid."""
    if index >= size:
        raise Invalid("index %d outside a tree of %d" % (index, size))
    fn, sn, r = index, size - 1, leaf
    for p in path:
        if sn == 0:
            raise Invalid("inclusion path too long")
        if fn & 1 or fn == sn:
            r = node_hash(p, r)
            if not fn & 1:
                while fn and not fn & 1:
                    fn >>= 1
                    sn >>= 1
        else:
            r = node_hash(r, p)
        fn >>= 1
        sn >>= 1
    if sn != 0:
        raise Invalid("inclusion path too short")
    return r


class Proof:
    """A c2sp.org/tlog-proof@v1 file, checked against the log key."""

    def __init__(self, data, verifier):
        text = data.decode("utf-8")
        head, sep, checkpoint = text.partition("\n\n")
        if not sep:
            raise Invalid("proof has no blank line: %r" % text)
        lines = head.split("\n")
        if lines[0] != "c2sp.org/tlog-proof@v1":
            raise Invalid("first proof line is %r" % lines[0])
        self.extra = None
        rest = lines[1:]
        if rest and rest[0].startswith("extra "):
            self.extra = unb64(rest.pop(0)[len("extra "):])
        if not rest or not re.fullmatch(r"index (0|[1-9][0-9]*)", rest[0]):
            raise Invalid("no index line in %r" % head)
        self.index = int(rest.pop(0)[len("index "):])
        self.path = [unb64(line) for line in rest]
        if any(len(h) != 32 for h in self.path):
            raise Invalid("a proof hash is not 32 bytes")
        self.checkpoint = Checkpoint(checkpoint.encode(), verifier)
        if self.extra is None:
            raise Invalid("proof carries no extra line")
        got = inclusion_root(leaf_hash(self.extra), self.index, self.checkpoint.size, self.path)
        if got != self.checkpoint.root:
            raise Invalid("inclusion path of entry %d does not lead to the checkpoint root"
                          % self.index)
