"""A slow, plain model of sparsik's reading rules, grid selection and target-count search.

It is written from the tool's documented rules, independently of the C++ code, so that the
comparison in compare_with_model.py catches a fault in either. Python floats are IEEE
doubles and every operation below is done in the documented order, so results agree bit
for bit.
"""

import math
import re

WHITE_SPACE = b" \t\n\v\f\r"
DECIMAL = re.compile(rb"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


def records(data, field_count):
    """The complete records of `data`: a record counts only when white space follows it."""
    tokens = []
    i, n = 0, len(data)
    while i < n:
        while i < n and data[i] in WHITE_SPACE:
            i += 1
        if i >= n:
            break
        j = i
        while j < n and data[j] not in WHITE_SPACE:
            j += 1
        tokens.append((data[i:j], j < n))
        i = j
    result = []
    for k in range(0, len(tokens) - field_count + 1, field_count):
        group = tokens[k:k + field_count]
        if not group[-1][1]:
            break
        result.append([token for token, _ in group])
    return result


def position(text):
    match = DECIMAL.match(text)
    return float(match.group(0)) if match else 0.0


def select(positions, step):
    """Keep flags for one block, by the grid rules."""
    keep = [False] * len(positions)
    if not positions:
        return keep
    keep[0] = True
    last = positions[0]
    target = positions[0] + step
    for i in range(1, len(positions)):
        d = positions[i]
        if not d > target:
            continue
        previous = i if i == 1 else i - 1
        e = positions[previous]
        chosen = i if (target - e) > (d - target) or keep[previous] else previous
        if positions[chosen] != last:
            keep[chosen] = True
        last = positions[chosen]
        target += step
        while last >= target:
            target += step
    return keep


def thin(recs, base_pairs, density):
    step = 1.0 / density if density != 0 else math.inf
    if base_pairs:
        step *= 1000000.0
    column = 3 if base_pairs else 2
    blocks = []
    for record in recs:
        if not blocks or blocks[-1][0] != record[0]:
            blocks.append((record[0], []))
        blocks[-1][1].append(position(record[column]))
    keep = []
    for _, positions in blocks:
        keep += select(positions, step)
    return keep


def search(recs, base_pairs, target, command_line_density):
    """The density the search ends on, or None when it fails or refuses the target."""
    total = len(recs)
    if target >= total or target == 0:
        return None
    column = 3 if base_pairs else 2
    length = 0.0
    previous_chromosome = recs[0][0]
    previous_distance = b""
    for record in recs:
        if record[0] != previous_chromosome:
            length += position(record[3]) if base_pairs else position(previous_distance)
        previous_chromosome, previous_distance = record[0], record[2]
    missing = sum(1 for record in recs if position(record[column]) == 0)
    start = target / length if length != 0 else command_line_density
    if math.copysign(1, start) < 0:
        start = command_line_density
    count = lambda density: sum(thin(recs, base_pairs, density))
    start_count = count(start)
    if target > total - missing:
        return None
    step = -0.5 if start_count > target else 0.5
    d = start
    bracket = None
    for _ in range(100):
        d = d + step
        if d < 0:
            d = (d - step) * 0.5
        n = count(d)
        if (step < 0 and n < target) or (step > 0 and n > target):
            bracket = (start, d) if step > 0 else (d, start)
            break
    if bracket is None:
        return None
    lower, upper = bracket
    for _ in range(100):
        mid = (lower + upper) * 0.5
        n = count(mid)
        if n == target:
            break
        if upper - lower < 1e-6:
            break
        if n > target:
            upper = mid
        else:
            lower = mid
    return mid
