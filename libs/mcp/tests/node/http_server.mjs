// An MCP server built with the official SDK, over streamable HTTP on
// 127.0.0.1 (port 0; the port is printed on the first line). Stateful: one
// SDK transport per session. With the argument "json" answers come as JSON
// bodies, else as event streams.
import { randomUUID } from 'node:crypto';
import { createServer } from 'node:http';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const enableJsonResponse = process.argv[2] === 'json';
const transports = new Map();

function makeServer() {
  const server = new McpServer({ name: 'sdk-http', version: '1.0.0' });
  server.registerTool('echo', { inputSchema: { text: z.string() } }, async ({ text }) => ({
    content: [{ type: 'text', text: `echo: ${text}` }],
  }));
  server.registerTool('sessions', {}, async () => ({
    content: [{ type: 'text', text: String(transports.size) }],
  }));
  // Ends the caller's session on the server side, just after answering.
  server.registerTool('end_session', {}, async (extra) => {
    const t = transports.get(extra.sessionId);
    setTimeout(() => t?.close(), 20);
    return { content: [{ type: 'text', text: 'ending' }] };
  });
  return server;
}

const http = createServer(async (req, res) => {
  let body = '';
  for await (const chunk of req) body += chunk;
  const parsed = body ? JSON.parse(body) : undefined;
  const sid = req.headers['mcp-session-id'];
  let transport = sid ? transports.get(sid) : undefined;
  if (sid && !transport) {
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null }));
    return;
  }
  if (!transport) {
    if (req.method !== 'POST' || !isInitializeRequest(parsed)) {
      res.writeHead(400).end('no session');
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse,
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    transport.onclose = () => {
      if (transport.sessionId) transports.delete(transport.sessionId);
    };
    await makeServer().connect(transport);
  }
  await transport.handleRequest(req, res, parsed);
});
http.listen(0, '127.0.0.1', () => console.log(http.address().port));
