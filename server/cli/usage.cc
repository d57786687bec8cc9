#include "cli/usage.h"

const char* const usageText =
    "Użycie:\n"
    "  tq-collect keygen --origin NAZWA --key PLIK\n"
    "  tq-collect keygen --cosigner --origin NAZWA --key PLIK\n"
    "  tq-collect vkey --key PLIK\n"
    "  tq-collect init --db PLIK --key PLIK\n"
    "  tq-collect serve --db PLIK --key PLIK --listen HOST:PORT --closes CZAS [--opens CZAS]\n"
    "                   [--witness KLUCZ@URL... [--witness-quorum K]]\n"
    "                   [--metrics HOST:PORT]\n"
    "  tq-collect serve --read-only --db PLIK --listen HOST:PORT [--closes CZAS] [--opens CZAS]\n"
    "                   [--metrics HOST:PORT]\n"
    "  tq-collect mirror --from URL --vkey KLUCZ --db PLIK [--witness KLUCZ... [--quorum K]]\n"
    "                    [--once | --interval SEKUNDY [--metrics HOST:PORT]]\n"
    "  tq-collect verify --db PLIK --vkey KLUCZ --closes CZAS\n"
    "                    [--witness KLUCZ... [--quorum K] [--grace SEKUNDY]] ŚCIEŻKA...\n"
    "  tq-collect audit --db PLIK --vkey KLUCZ [--witness KLUCZ... [--quorum K]]\n"
    "  tq-collect backup --db PLIK --to PLIK --vkey KLUCZ [--witness KLUCZ... [--quorum K]]\n"
    "  tq-collect check PLIK_DOWODU --vkey KLUCZ [--witness KLUCZ... [--quorum K]]\n"
    "                   [--closes CZAS [--grace SEKUNDY]] [PLIK]\n"
    "  tq-collect witness --db PLIK --key PLIK --listen HOST:PORT --log KLUCZ...\n"
    "                     [--metrics HOST:PORT]\n"
    "CZAS w UTC według RFC 3339, np. 2026-11-21T00:00:00Z.\n";

const char* const helpPointer = "Polecenia i opcje: tq-collect --help\n";
