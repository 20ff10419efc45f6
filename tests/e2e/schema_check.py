"""Checks inputs against published tool schemas with Python's jsonschema (draft 2020-12).

Reads a JSON file of [{"where", "schema", "valid": [inputs], "invalid": [inputs]}] and prints, as one
JSON array, a line for every input judged otherwise. Exits 77 when jsonschema is not installed."""
import json
import sys

try:
    from jsonschema import Draft202012Validator
except ImportError:
    print("jsonschema is not installed (python3-jsonschema)", file=sys.stderr)
    sys.exit(77)


def main() -> None:
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    faults = []
    for case in cases:
        Draft202012Validator.check_schema(case["schema"])
        validator = Draft202012Validator(case["schema"], format_checker=Draft202012Validator.FORMAT_CHECKER)
        for given in case["valid"]:
            error = next(iter(validator.iter_errors(given)), None)
            if error is not None:
                faults.append(f"{case['where']}: {json.dumps(given)}: {error.message[:200]}")
        for given in case["invalid"]:
            if validator.is_valid(given):
                faults.append(f"{case['where']}: takes {json.dumps(given)}")
    print(json.dumps(faults))


main()
