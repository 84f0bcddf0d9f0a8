// The SDK's own Client making N "echo" tool calls, for the benchmark's reference.
// Usage: node sdk_calls.mjs stdio N | node sdk_calls.mjs http N URL
// Prints the calls per second.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const [mode, n, url] = [process.argv[2], Number(process.argv[3]), process.argv[4]];
const here = dirname(fileURLToPath(import.meta.url));
const transport =
  mode === 'stdio'
    ? new StdioClientTransport({ command: process.execPath, args: [join(here, 'stdio_server.mjs')] })
    : new StreamableHTTPClientTransport(new URL(url));
const client = new Client({ name: 'bench', version: '1.0.0' });
await client.connect(transport);
await client.callTool({ name: 'echo', arguments: { text: 'warm' } });
const t0 = process.hrtime.bigint();
for (let i = 0; i < n; i++) await client.callTool({ name: 'echo', arguments: { text: `call ${i}` } });
const secs = Number(process.hrtime.bigint() - t0) / 1e9;
console.log((n / secs).toFixed(1));
await client.close();
