#!/usr/bin/env python3
"""Makes a loopback-only nginx configuration for the benchmark.

From the shipped front (deploy/nginx/tq-collect.conf) when there is one,
otherwise from nginx-minimal.conf beside this file:
  - the upstream points at tq-collect's benchmark port;
  - the TLS server listens on 127.0.0.1:TLS_PORT only, with the throw-away
    certificate; every other server block (the port-80 redirect) is dropped;
  - one extra location, BASELINE_PATH, answers `return 200` from nginx itself,
    inside the same server block, so the runs share every TLS and connection
    setting and differ only in what answers;
  - another, NOOP_PATH, is a copy of `location /` (the registrations) whose
    proxy_pass names a copy of the upstream block (same keepalive settings)
    pointing at a do-nothing server block on 127.0.0.1:NOOP_PORT: the cost of
    the proxy hop without tq-collect's work;
  - per-address limits (limit_req*, limit_conn*) are taken out: all the
    benchmark's clients share 127.0.0.1, so a limit would answer most of its
    registrations with 429. Each removed directive is printed on stdout.
Everything else (ciphers, session cache, timeouts, buffers, headers, proxy
settings) is kept as shipped.

Usage: nginx-conf.py SOURCE OUT --tls-port N --upstream-port N --cert FILE
                     --key FILE --baseline-path PATH --noop-port N --noop-path PATH
"""
import argparse
import os
import re
import sys


def blocks(text):
    """Top-level `name ... { ... }` blocks: (start, open_brace, end) offsets.
    Comments and quoted strings are skipped, so braces in them do not count."""
    found, depth, start, opened = [], 0, None, None
    i, n = 0, len(text)
    statement_start = 0
    while i < n:
        c = text[i]
        if c == "#":
            i = text.find("\n", i)
            if i < 0:
                break
            continue
        if c in "\"'":
            end = i + 1
            while end < n and text[end] != c:
                end += 2 if text[end] == "\\" else 1
            i = end + 1
            continue
        if c == "{":
            if depth == 0:
                start, opened = statement_start, i
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                found.append((start, opened, i + 1))
                statement_start = i + 1
        elif c == ";" and depth == 0:
            statement_start = i + 1
        i += 1
    if depth != 0:
        sys.exit("nginx-conf.py: unbalanced braces in the source configuration")
    return found


def strip_comments(text):
    return re.sub(r"#[^\n]*", "", text)


LIMITS = re.compile(r"(?m)^([ \t]*)((?:limit_req|limit_conn)\w*\b[^;]*;)[ \t]*$")


def remove_limits(text):
    """Takes out every per-address limit; returns the text and what went."""
    removed = [" ".join(m.group(2).split()) for m in LIMITS.finditer(text)]
    text = LIMITS.sub(lambda m: f"{m.group(1)}# (benchmark: removed {' '.join(m.group(2).split())})",
                      text)
    return text, removed


def point_upstream(body, port):
    """The upstream block's body with its (first) server on 127.0.0.1:port."""
    body, count = re.subn(r"(?m)^(\s*)server\s+[^;]+;",
                          rf"\g<1>server 127.0.0.1:{port};", body, count=1)
    if count != 1:
        sys.exit("nginx-conf.py: no server line in the upstream block")
    return body


def location_body(server_body, path):
    """The `{ ... }` of `location PATH` directly inside a server block's body."""
    inner = server_body[1:-1]
    for start, opened, end in blocks(inner):
        if strip_comments(inner[start:opened]).split() == ["location", path]:
            return inner[opened:end]
    sys.exit(f"nginx-conf.py: no `location {path}` in the TLS server block")


def rewrite_tls_server(body, args, upstream, noop_upstream):
    out, listened = [], False
    for line in body.split("\n"):
        code = strip_comments(line).strip()
        if code.startswith("listen "):
            if not listened:
                indent = line[: len(line) - len(line.lstrip())]
                params = [w for w in code.rstrip(";").split()[2:] if w in ("ssl", "http2")]
                out.append(f"{indent}listen 127.0.0.1:{args.tls_port} {' '.join(params)};")
                listened = True
            continue
        if code.startswith("ssl_certificate_key "):
            line = re.sub(r"ssl_certificate_key\s+[^;]+;", f"ssl_certificate_key {args.key};", line)
        elif code.startswith("ssl_certificate "):
            line = re.sub(r"ssl_certificate\s+[^;]+;", f"ssl_certificate {args.cert};", line)
        out.append(line)
    body = "\n".join(out)

    # The do-nothing run goes through a copy of the registrations' location,
    # so both proxied runs share every proxy setting.
    noop, count = re.subn(rf"(proxy_pass\s+https?://){re.escape(upstream)}\s*;",
                          rf"\g<1>{noop_upstream};", location_body(body, "/"))
    if count != 1:
        sys.exit(f"nginx-conf.py: `location /` does not proxy_pass to {upstream}")

    # The benchmark's locations go before the first location of the block.
    first = re.search(r"(?m)^(\s*)location\b", body)
    indent = first.group(1).lstrip("\n")
    added = (f"{indent}# benchmark baseline: nginx answers by itself\n"
             f"{indent}location = {args.baseline_path} {{\n"
             f"{indent}    default_type text/plain;\n"
             f"{indent}    return 200 \"ok\\n\";\n"
             f"{indent}}}\n\n"
             f"{indent}# benchmark: `location /` proxying to the do-nothing upstream\n"
             f"{indent}location = {args.noop_path} {noop}\n\n")
    return body[: first.start()] + "\n" + added + body[first.start():].lstrip("\n")


def noop_server(port):
    return (f"\n\n# benchmark: the do-nothing upstream. Like tq-collect it writes no\n"
            f"# access log and keeps a connection for any number of requests.\n"
            f"server {{\n"
            f"    listen 127.0.0.1:{port};\n"
            f"    access_log off;\n"
            f"    keepalive_requests 1000000;\n"
            f"    location / {{\n"
            f"        default_type text/plain;\n"
            f"        return 200 \"ok\\n\";\n"
            f"    }}\n"
            f"}}\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("out")
    parser.add_argument("--tls-port", type=int, required=True)
    parser.add_argument("--upstream-port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--baseline-path", required=True)
    parser.add_argument("--noop-port", type=int, required=True)
    parser.add_argument("--noop-path", required=True)
    args = parser.parse_args()

    text, removed = remove_limits(open(args.source, encoding="utf-8").read())
    found = blocks(text)
    upstreams = [strip_comments(text[s:o]).split()[1:2] for s, o, _ in found
                 if strip_comments(text[s:o]).split()[:1] == ["upstream"]]
    if len(upstreams) != 1 or not upstreams[0]:
        sys.exit(f"nginx-conf.py: expected one upstream block, found {len(upstreams)}")
    upstream = upstreams[0][0]
    noop_upstream = f"{upstream}_bench_noop"

    pieces, last, tls_servers = [], 0, 0
    for start, opened, end in found:
        # Keep the comment lines before a block with it: they read as they did.
        head = strip_comments(text[start:opened]).split()
        lead, body = text[start:opened], text[opened:end]
        pieces.append(text[last:start])
        last = end
        if head[:1] == ["upstream"]:
            pieces.append(lead + point_upstream(body, args.upstream_port))
            pieces.append(f"\n\n# benchmark: the same upstream settings, towards the do-nothing server\n"
                          f"upstream {noop_upstream} " + point_upstream(body, args.noop_port))
        elif head[:1] == ["server"]:
            if "ssl_certificate" not in strip_comments(body):
                # The plain-HTTP redirect block: this benchmark does without it.
                pieces.append("\n\n# (benchmark: a server block without TLS was left out here)\n")
                continue
            tls_servers += 1
            pieces.append(lead + rewrite_tls_server(body, args, upstream, noop_upstream))
        else:
            pieces.append(lead + body)
    pieces.append(text[last:])
    pieces.append(noop_server(args.noop_port))
    if tls_servers != 1:
        sys.exit(f"nginx-conf.py: expected one TLS server block, found {tls_servers}")
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("".join(pieces))
    for directive in removed:
        print(f"removed: {directive}")


if __name__ == "__main__":
    main()
