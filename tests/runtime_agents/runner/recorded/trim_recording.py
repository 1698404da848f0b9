#!/usr/bin/env python3
"""Trims raw turn lines recorded from the pinned tools into the kept form.

Record with
  TALIX_RECORD_TURN_LINES=<folder> build/tests/runtime_agents/real_tools/runtime_agents_real_tools_test
then run this script with that folder: every <tool>_<scenario>.raw.jsonl becomes
<tool>_<scenario>.jsonl here, without the members no mapper reads (usage, ids of
log entries, the init line's long lists), and TALIX_UPDATE_GOLDEN=1 on the
runner test program rewrites the expected event lists for review.
"""
import glob
import json
import os
import sys

DROP = {
    'usage', 'modelUsage', 'subagent_stats', 'context_management', 'uuid', 'timestamp', 'diagnostics', 'container',
    'stop_details', 'server_tool_use', 'service_tier', 'cache_creation', 'inference_geo', 'iterations', 'speed',
    'fallback_credit', 'fast_mode_state', 'fast_mode_disabled_reason', 'model_usage_since_last_result', 'plugins',
    'mcp_servers', 'slash_commands', 'agents', 'skills', 'output_style', 'apiKeySource', 'betas', 'memory_paths',
    'analytics_disabled', 'plugin_errors', 'total_cost_usd', 'duration_ms', 'duration_api_ms', 'queued_turn_count',
    'result_index', 'safety_stops', 'terminal_reason', 'num_turns', 'capabilities', 'terminal_slash_commands',
}


def trim(value):
    if isinstance(value, dict):
        return {k: trim(v) for k, v in value.items() if k not in DROP}
    if isinstance(value, list):
        return [trim(v) for v in value]
    return value


def main(folder):
    here = os.path.dirname(os.path.abspath(__file__))
    for raw in sorted(glob.glob(os.path.join(folder, '*.raw.jsonl'))):
        name = os.path.basename(raw)[:-len('.raw.jsonl')]
        out = []
        with open(raw, encoding='utf-8') as lines:
            for line in lines:
                line = line.strip()
                if not line:
                    continue
                value = trim(json.loads(line))
                if value.get('type') == 'system' and value.get('subtype') == 'init':
                    value['tools'] = value.get('tools', [])[:4]
                    value['cwd'] = '/tmp/project'
                out.append(json.dumps(value, separators=(',', ':'), ensure_ascii=False))
        with open(os.path.join(here, name + '.jsonl'), 'w', encoding='utf-8') as kept:
            kept.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main(sys.argv[1])
