#!/usr/bin/python3
"""Parses a metrics exposition from standard input with the Prometheus
client library's own text parser and prints what it understood, one line
each, for the C++ test to compare:

    family NAME TYPE
    sample NAME {label="value",...} VALUE     (labels sorted by name)

Exits non-zero, with the parser's complaint on standard error, when the
text does not parse."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = sys.stdin.read()
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as error:  # the parser raises plain ValueError and others
        print(f"parse error: {error}", file=sys.stderr)
        return 1
    for family in families:
        print(f"family {family.name} {family.type}")
        for sample in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            print(f"sample {sample.name} {{{labels}}} {sample.value!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
