"""Scores tracks against ground truth: the CLEAR-MOT and identity metrics of
MOTChallenge text files, by the repository's evaluation tool (tools/eval,
shipped inside the package as shardwatch._eval; needs scipy).

    from shardwatch import metrics
    m = metrics.evaluate_files("gt.txt", "tracks.txt")  # dict: "mota", "idf1", ...
    print(metrics.format_table(m))

Ratios are fractions (0.391 = 39.1 %); a ratio with a zero denominator is None.
"""

from ._eval.mot_metrics import Boxes, evaluate, evaluate_files, iou_matrix, load_mot, parse_mot

__all__ = ["Boxes", "evaluate", "evaluate_files", "format_table", "iou_matrix", "load_mot",
           "parse_mot"]


def format_table(metrics):
    """The table the evaluation tool prints for a metrics dict."""
    # The tool's script puts its own folder on sys.path when imported, so it
    # is imported only when the table is wanted.
    from ._eval import eval as _tool

    return _tool.format_table(metrics)
