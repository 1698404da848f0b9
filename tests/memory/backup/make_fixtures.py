#!/usr/bin/env python3
"""Writes portable backup fixtures into the folder named by the first argument:
one valid document (in the byte form: two-space indent, payload members sorted,
no final line feed), one document per validation rule and per reading rule, and
expected.json mapping each file to the sentence its decoding must give ("" for
a document that decodes)."""
import copy
import hashlib
import json
import os
import sys

SCHEMA = "com.corvantis.ondova.talix-node-backup/v1"
EMPTY = "The selected backup file is empty."
INVALID_JSON = "The selected file is not valid TALIX Node backup JSON."


def edge_id(edge_type, from_id, to_id):
    return hashlib.sha256(f"{edge_type}:{from_id}:{to_id}".encode("utf-8")).hexdigest()


def sorted_value(value):
    if isinstance(value, dict):
        return {k: sorted_value(value[k]) for k in sorted(value, key=lambda k: k.encode("utf-8"))}
    if isinstance(value, list):
        return [sorted_value(v) for v in value]
    return value


def node(node_id, node_type, label, payload, created, updated):
    return {"nodeId": node_id, "nodeType": node_type, "label": label, "payload": sorted_value(payload),
            "createdAt": created, "updatedAt": updated, "schemaVersion": 2}


def edge(edge_type, from_id, to_id, payload, created, updated):
    return {"edgeId": edge_id(edge_type, from_id, to_id), "edgeType": edge_type, "fromNodeId": from_id,
            "toNodeId": to_id, "payload": sorted_value(payload), "createdAt": created, "updatedAt": updated,
            "schemaVersion": 1}


def valid_document():
    nodes = [
        node("memory.doc.one", "Document", "Notes on \u00e9t\u00e9 \u2014 \"quoted\"",
             {"type": "doc", "body": {"z": 1, "a": [True, None, "x\ty"], "\u00e9": {}}, "list": []}, 1714564800000,
             1714564800999),
        node("memory.fact.name", "ProfileFact", "Preferred name",
             {"key": "preferred_name", "value": "Sam", "scope": "global", "sourceAgent": "ruvek",
              "provenance": "manual", "confidence": "high"}, 1714564800000, 1714564801000),
        node("memory.task.one", "Task", "Ship it", None, 0, 0),
    ]
    edges = [edge("relates_to", "memory.doc.one", "memory.task.one", {"weight": 3, "note": "n"}, 1714564800000,
                  1714564802000),
             edge("mentions", "memory.fact.name", "memory.elsewhere", [], 1, 2)]
    edges.sort(key=lambda e: e["edgeId"])
    return {
        "schema": SCHEMA,
        "formatVersion": 1,
        "appVersion": "1.4.0",
        "exportedAt": 1714564900000,
        "counts": {"factCount": 1, "nodeCount": 3, "edgeCount": 2, "sensitiveSkippedCount": 7},
        "payload": {
            "nodes": nodes,
            "edges": edges,
            "pinnedIdentity": {"nodeId": "memory.fact.name", "key": "preferred_name", "value": "Sam",
                               "scope": "global", "sourceAgent": "ruvek", "provenance": "manual",
                               "confidence": "high", "updatedAt": 1714564801000},
        },
    }


def dump(doc):
    return json.dumps(doc, indent=2, ensure_ascii=False)


def main():
    out = sys.argv[1]
    cases = {}

    def write(name, text, sentence):
        with open(os.path.join(out, name), "w", encoding="utf-8") as f:
            f.write(text)
        cases[name] = sentence

    base = valid_document()
    write("valid.json", dump(base), "")

    def variant(name, change, sentence):
        doc = copy.deepcopy(base)
        change(doc)
        write(name, dump(doc), sentence)

    def set_path(*path_and_value):
        *path, value = path_and_value

        def change(doc):
            target = doc
            for step in path[:-1]:
                target = target[step]
            target[path[-1]] = value
        return change

    # The nine validation rows, in order.
    variant("row1_schema_case.json", set_path("schema", SCHEMA.upper()),
            "This is not a supported, versioned TALIX Node backup.")
    variant("row1_schema_space.json", set_path("schema", SCHEMA + " "),
            "This is not a supported, versioned TALIX Node backup.")
    variant("row2_version.json", set_path("formatVersion", 2),
            "TALIX Node backup version 2 is not supported by this app.")
    variant("row3_app_version.json", set_path("appVersion", "   "), "The backup is missing its app version.")
    variant("row4_exported_at.json", set_path("exportedAt", 0), "The backup has an invalid export time.")
    variant("row5_counts.json", set_path("counts", "factCount", 2), "The backup counts do not match its payload.")

    def duplicate_node(doc):
        doc["payload"]["nodes"].append(copy.deepcopy(doc["payload"]["nodes"][2]))
        doc["counts"]["nodeCount"] = 4
    variant("row6_duplicate_node.json", duplicate_node, "The backup contains an invalid or duplicate graph node.")
    variant("row6_negative_time.json", set_path("payload", "nodes", 2, "updatedAt", -1),
            "The backup contains an invalid or duplicate graph node.")

    def upper_edge_id(doc):
        e = doc["payload"]["edges"][0]
        e["edgeId"] = e["edgeId"].upper()
    variant("row7_upper_edge_id.json", upper_edge_id,
            "The backup contains an invalid, duplicate, or non-portable graph edge.")

    def trimmed_edge_id(doc):
        e = doc["payload"]["edges"][0]
        e["edgeId"] = edge_id(e["edgeType"], e["fromNodeId"], e["toNodeId"])
        e["edgeType"] = "  " + e["edgeType"] + " "
    variant("row7_untrimmed_type.json", trimmed_edge_id,
            "The backup contains an invalid, duplicate, or non-portable graph edge.")
    variant("row8a_pinned_missing.json", set_path("payload", "pinnedIdentity", "nodeId", "memory.nowhere"),
            "Pinned identity does not match a graph node in the backup.")
    variant("row8b_pinned_time.json", set_path("payload", "pinnedIdentity", "updatedAt", 1714564801001),
            "Pinned identity metadata is inconsistent or sensitive.")
    variant("row8b_pinned_type.json", set_path("payload", "pinnedIdentity", "nodeId", "memory.task.one"),
            "Pinned identity metadata is inconsistent or sensitive.")

    # Documents that pass.
    def no_pinned(doc):
        del doc["payload"]["pinnedIdentity"]
    variant("ok_no_pinned.json", no_pinned, "")
    variant("ok_null_pinned.json", set_path("payload", "pinnedIdentity", None), "")

    def no_sensitive(doc):
        del doc["counts"]["sensitiveSkippedCount"]
    variant("ok_no_sensitive_count.json", no_sensitive, "")
    variant("ok_unknown_members.json", set_path("payload", "nodes", 0, "extra", {"x": [1, {"y": 2}]}), "")

    def arrays(doc):
        doc["counts"] = [1, 3, 2]
        doc["payload"]["nodes"] = [list(n.values()) for n in doc["payload"]["nodes"]]
        doc["payload"]["edges"] = [list(e.values()) for e in doc["payload"]["edges"]]
        doc["payload"] = list(doc["payload"].values())
    variant("ok_array_forms.json", arrays, "")
    write("ok_empty_graph.json",
          dump({"schema": SCHEMA, "formatVersion": 1, "appVersion": "1", "exportedAt": 1,
                "counts": {"factCount": 0, "nodeCount": 0, "edgeCount": 0}, "payload": {"nodes": [], "edges": []}}),
          "")

    # Reading rules: all refused with the invalid-JSON sentence.
    valid_text = dump(base)
    write("empty_blank.json", "  \n\t \r\n", EMPTY)
    write("empty_zero.json", "", EMPTY)
    write("read_trailing.json", valid_text + " x", INVALID_JSON)
    write("read_not_json.json", "{schema:", INVALID_JSON)
    write("read_version_float.json", valid_text.replace('"formatVersion": 1,', '"formatVersion": 1.0,'), INVALID_JSON)
    write("read_created_exponent.json",
          valid_text.replace('"createdAt": 1714564800000', '"createdAt": 1e3', 1), INVALID_JSON)
    write("read_version_u32.json", valid_text.replace('"formatVersion": 1,', '"formatVersion": 4294967296,'),
          INVALID_JSON)
    write("read_negative_count.json", valid_text.replace('"sensitiveSkippedCount": 7', '"sensitiveSkippedCount": -7'),
          INVALID_JSON)
    write("read_time_range.json",
          valid_text.replace('"exportedAt": 1714564900000', '"exportedAt": 9223372036854775808'), INVALID_JSON)
    write("read_duplicate_node_id.json",
          valid_text.replace('"nodeId": "memory.task.one",', '"nodeId": "memory.task.one", "nodeId": "x",'),
          INVALID_JSON)
    write("read_duplicate_envelope.json", valid_text.replace('"appVersion": "1.4.0",',
                                                             '"appVersion": "1.4.0", "appVersion": "2",'),
          INVALID_JSON)
    write("read_duplicate_unknown.json", valid_text.replace('"appVersion": "1.4.0",',
                                                            '"appVersion": "1.4.0", "x": 1, "x": 2,'),
          INVALID_JSON)
    write("ok_duplicate_in_payload.json", valid_text.replace('"list": [],', '"list": [], "list": 5,'), "")
    write("read_missing_schema.json", valid_text.replace(f'"schema": "{SCHEMA}",', ""), INVALID_JSON)

    def short_counts(doc):
        doc["counts"] = [1, 3]
    variant("read_short_counts.json", short_counts, INVALID_JSON)

    def payload_without_pinned(doc):
        doc["payload"] = [doc["payload"]["nodes"], doc["payload"]["edges"]]
    variant("read_payload_array_two.json", payload_without_pinned, INVALID_JSON)

    with open(os.path.join(out, "expected.json"), "w", encoding="utf-8") as f:
        json.dump(cases, f, indent=2)


if __name__ == "__main__":
    main()
