"""A small MCP server over stdio for the MCP benchmark, kept light so that the clients' own costs
show: one tool, "echo", that answers its argument "text" unchanged. Same answers as
mcp_echo_server.mjs."""
import json
import sys


def answer(request_id, result):
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": request_id, "result": result}, ensure_ascii=False) + "\n")
    sys.stdout.flush()


TOOLS = [{
    "name": "echo",
    "description": "Answers its text unchanged",
    "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]},
}]

for line in sys.stdin:
    message = json.loads(line)
    method = message.get("method")
    if "id" not in message:
        continue
    if method == "initialize":
        answer(message["id"], {"protocolVersion": message["params"].get("protocolVersion", "2024-11-05"),
                               "capabilities": {"tools": {}},
                               "serverInfo": {"name": "bench-echo-py", "version": "1.0.0"}})
    elif method == "tools/list":
        answer(message["id"], {"tools": TOOLS})
    elif method == "tools/call":
        text = str(message["params"].get("arguments", {}).get("text", ""))
        answer(message["id"], {"content": [{"type": "text", "text": text}]})
    else:
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": message["id"],
                                     "error": {"code": -32601, "message": "Method not found"}}) + "\n")
        sys.stdout.flush()
