#!/usr/bin/env python3
"""Makes a loopback-only nginx configuration for the benchmark.

From the shipped front (deploy/nginx/tq-collect.conf) when there is one,
otherwise from nginx-minimal.conf beside this file:
  - the upstream points at tq-collect's benchmark port;
  - the TLS server listens on 127.0.0.1:TLS_PORT only, with the throw-away
    certificate; every other server block (the port-80 redirect) is dropped;
  - one extra location, BASELINE_PATH, answers `return 200` from nginx itself,
    inside the same server block, so both runs share every TLS and connection
    setting and differ only in what answers.
Everything else (ciphers, session cache, timeouts, buffers, headers, proxy
settings) is kept as shipped.

Usage: nginx-conf.py SOURCE OUT --prefix DIR --tls-port N --upstream-port N
                     --cert FILE --key FILE --baseline-path PATH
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("out")
    parser.add_argument("--tls-port", type=int, required=True)
    parser.add_argument("--upstream-port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--baseline-path", required=True)
    args = parser.parse_args()

    text = open(args.source, encoding="utf-8").read()
    pieces, last = [], 0
    tls_servers = upstreams = 0
    for start, opened, end in blocks(text):
        # Keep the comment lines before a block with it: they read as they did.
        head = strip_comments(text[start:opened]).split()
        body = text[opened:end]
        pieces.append(text[last:start])
        last = end
        lead = text[start:opened]
        if head[:1] == ["upstream"]:
            body, count = re.subn(r"(?m)^(\s*)server\s+[^;]+;",
                                  rf"\g<1>server 127.0.0.1:{args.upstream_port};", body, count=1)
            if count != 1:
                sys.exit("nginx-conf.py: no server line in the upstream block")
            upstreams += 1
            pieces.append(lead + body)
        elif head[:1] == ["server"]:
            if "ssl_certificate" not in strip_comments(body):
                # The plain-HTTP redirect block: this benchmark does without it.
                pieces.append("\n\n# (benchmark: a server block without TLS was left out here)\n")
                continue
            tls_servers += 1
            lines = body.split("\n")
            out, listened = [], False
            for line in lines:
                code = strip_comments(line).strip()
                if code.startswith("listen "):
                    if not listened:
                        indent = line[: len(line) - len(line.lstrip())]
                        params = [w for w in code.rstrip(";").split()[2:] if w in ("ssl", "http2")]
                        out.append(f"{indent}listen 127.0.0.1:{args.tls_port} {' '.join(params)};")
                        listened = True
                    continue
                if code.startswith("ssl_certificate_key "):
                    line = re.sub(r"ssl_certificate_key\s+[^;]+;",
                                  f"ssl_certificate_key {args.key};", line)
                elif code.startswith("ssl_certificate "):
                    line = re.sub(r"ssl_certificate\s+[^;]+;", f"ssl_certificate {args.cert};", line)
                out.append(line)
            body = "\n".join(out)
            # The baseline location goes before the first location of the block.
            first = re.search(r"(?m)^(\s*)location\b", body)
            if not first:
                sys.exit("nginx-conf.py: no location in the TLS server block")
            indent = first.group(1).lstrip("\n")
            baseline = (f"{indent}# benchmark baseline: nginx answers by itself\n"
                        f"{indent}location = {args.baseline_path} {{\n"
                        f"{indent}    default_type text/plain;\n"
                        f"{indent}    return 200 \"ok\\n\";\n"
                        f"{indent}}}\n\n")
            body = body[: first.start()] + "\n" + baseline + body[first.start():].lstrip("\n")
            pieces.append(lead + body)
        else:
            pieces.append(lead + body)
    pieces.append(text[last:])
    if tls_servers != 1 or upstreams < 1:
        sys.exit(f"nginx-conf.py: expected one TLS server block and an upstream, found "
                 f"{tls_servers} and {upstreams}")
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("".join(pieces))


if __name__ == "__main__":
    main()
