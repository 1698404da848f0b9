#!/usr/bin/env python3
"""Writes a tiny one-layer llama model in GGUF form, for tests that need a
real llama-server peer. Standard library only.

The layer's weights are zero, so the hidden state is the last token's
embedding (all ones) and the next token's logit is the sum of its output
row. Word tokens get small positive rows, so they win every draw; byte and
control tokens get zero rows and are never produced: a byte token would
end a reply in the middle of a UTF-8 sequence (the server then fails
non-streamed replies), and end-of-text would stop it early. Every reply
therefore runs to the server's token limit.

Usage: make_tiny_llama_gguf.py <output file> [context length, 512 by default]
"""
import random
import struct
import sys

N_EMBD = 64
N_FF = 128
N_HEAD = 4
N_CTX = 512
ALIGN = 32

T_UINT32, T_INT32, T_FLOAT32, T_BOOL, T_STRING, T_ARRAY = 4, 5, 6, 7, 8, 9
NORMAL, UNKNOWN, CONTROL, BYTE = 1, 2, 3, 6


def gguf_string(text):
    data = text.encode("utf-8")
    return struct.pack("<Q", len(data)) + data


def value(kind, v):
    if kind == T_UINT32:
        return struct.pack("<I", v)
    if kind == T_INT32:
        return struct.pack("<i", v)
    if kind == T_FLOAT32:
        return struct.pack("<f", v)
    if kind == T_BOOL:
        return struct.pack("<?", v)
    if kind == T_STRING:
        return gguf_string(v)
    raise ValueError(kind)


def kv(key, kind, v):
    return gguf_string(key) + struct.pack("<I", kind) + value(kind, v)


def kv_array(key, kind, items):
    out = gguf_string(key) + struct.pack("<I", T_ARRAY) + struct.pack("<IQ", kind, len(items))
    return out + b"".join(value(kind, item) for item in items)


def vocabulary():
    tokens, types = ["<unk>", "<s>", "</s>"], [UNKNOWN, CONTROL, CONTROL]
    tokens += ["<0x%02X>" % b for b in range(256)]
    types += [BYTE] * 256
    words = ["\u2581"] + [chr(c) for c in range(ord("a"), ord("z") + 1)]
    words += [chr(c) for c in range(ord("A"), ord("Z") + 1)]
    words += [chr(c) for c in range(ord("0"), ord("9") + 1)]
    words += list(".,:;!?'\"-()[]{}<>|/_=+*#&%@")
    for w in ("hello", "world", "tiny", "model", "reply", "token", "stream", "talix", "ok", "test",
              "the", "and", "with", "from", "local", "server", "answer", "text", "word", "again"):
        words.append("\u2581" + w)
    tokens += words
    types += [NORMAL] * len(words)
    return tokens, types


def main():
    out_path = sys.argv[1]
    n_ctx = int(sys.argv[2]) if len(sys.argv) > 2 else N_CTX
    rng = random.Random(15)
    tokens, types = vocabulary()
    n_vocab = len(tokens)
    scores = [0.0 if t != NORMAL else -float(i) / n_vocab for i, t in enumerate(types)]

    metadata = [
        kv("general.architecture", T_STRING, "llama"),
        kv("general.name", T_STRING, "talix-tiny-test"),
        kv("general.alignment", T_UINT32, ALIGN),
        kv("llama.context_length", T_UINT32, n_ctx),
        kv("llama.embedding_length", T_UINT32, N_EMBD),
        kv("llama.block_count", T_UINT32, 1),
        kv("llama.feed_forward_length", T_UINT32, N_FF),
        kv("llama.attention.head_count", T_UINT32, N_HEAD),
        kv("llama.attention.head_count_kv", T_UINT32, N_HEAD),
        kv("llama.rope.dimension_count", T_UINT32, N_EMBD // N_HEAD),
        kv("llama.attention.layer_norm_rms_epsilon", T_FLOAT32, 1e-5),
        kv("llama.vocab_size", T_UINT32, n_vocab),
        kv("tokenizer.ggml.model", T_STRING, "llama"),
        kv_array("tokenizer.ggml.tokens", T_STRING, tokens),
        kv_array("tokenizer.ggml.scores", T_FLOAT32, scores),
        kv_array("tokenizer.ggml.token_type", T_INT32, types),
        kv("tokenizer.ggml.unknown_token_id", T_UINT32, 0),
        kv("tokenizer.ggml.bos_token_id", T_UINT32, 1),
        kv("tokenizer.ggml.eos_token_id", T_UINT32, 2),
        kv("tokenizer.ggml.add_bos_token", T_BOOL, True),
        kv("tokenizer.ggml.add_eos_token", T_BOOL, False),
    ]

    def floats(values):
        return struct.pack("<%df" % len(values), *values)

    ones = [1.0] * N_EMBD
    output_rows = []
    for t in types:
        if t == NORMAL:
            output_rows += [0.1 + 0.05 * rng.random() for _ in range(N_EMBD)]
        else:
            output_rows += [0.0] * N_EMBD
    tensors = [
        ("token_embd.weight", [N_EMBD, n_vocab], floats(ones * n_vocab)),
        ("output_norm.weight", [N_EMBD], floats(ones)),
        ("output.weight", [N_EMBD, n_vocab], floats(output_rows)),
        ("blk.0.attn_norm.weight", [N_EMBD], floats(ones)),
        ("blk.0.attn_q.weight", [N_EMBD, N_EMBD], floats([0.0] * N_EMBD * N_EMBD)),
        ("blk.0.attn_k.weight", [N_EMBD, N_EMBD], floats([0.0] * N_EMBD * N_EMBD)),
        ("blk.0.attn_v.weight", [N_EMBD, N_EMBD], floats([0.0] * N_EMBD * N_EMBD)),
        ("blk.0.attn_output.weight", [N_EMBD, N_EMBD], floats([0.0] * N_EMBD * N_EMBD)),
        ("blk.0.ffn_norm.weight", [N_EMBD], floats(ones)),
        ("blk.0.ffn_gate.weight", [N_EMBD, N_FF], floats([0.0] * N_EMBD * N_FF)),
        ("blk.0.ffn_up.weight", [N_EMBD, N_FF], floats([0.0] * N_EMBD * N_FF)),
        ("blk.0.ffn_down.weight", [N_FF, N_EMBD], floats([0.0] * N_FF * N_EMBD)),
    ]

    header = b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(metadata)) + b"".join(metadata)
    infos = b""
    offset = 0
    for name, dims, data in tensors:
        infos += gguf_string(name) + struct.pack("<I", len(dims))
        infos += b"".join(struct.pack("<Q", d) for d in dims)
        infos += struct.pack("<IQ", 0, offset)  # type F32
        offset += (len(data) + ALIGN - 1) // ALIGN * ALIGN
    blob = header + infos
    blob += b"\0" * ((ALIGN - len(blob) % ALIGN) % ALIGN)
    for _, _, data in tensors:
        blob += data + b"\0" * ((ALIGN - len(data) % ALIGN) % ALIGN)
    with open(out_path, "wb") as f:
        f.write(blob)


if __name__ == "__main__":
    main()
