// Validates each line that mcp-dump prints with the official SDK's schemas:
// what our client and server write must be accepted by an SDK peer as it stands.
// Usage: node validate_dump.mjs <path to mcp-dump>
import { execFileSync } from 'node:child_process';
import { isDeepStrictEqual } from 'node:util';
import {
  CallToolRequestSchema,
  CallToolResultSchema,
  InitializeRequestParamsSchema,
  InitializeRequestSchema,
  InitializeResultSchema,
  InitializedNotificationSchema,
  JSONRPCNotificationSchema,
  JSONRPCRequestSchema,
  ServerCapabilitiesSchema,
} from '@modelcontextprotocol/sdk/types.js';

const out = execFileSync(process.argv[2], { encoding: 'utf8' });
const lines = out.split('\n').filter((l) => l.length > 0);
let failed = 0;

function check(what, schema, value, { exact = true } = {}) {
  const r = schema.safeParse(value);
  if (!r.success) {
    failed++;
    console.error(`FAIL ${what}: ${JSON.stringify(r.error.issues)}`);
    return;
  }
  // Nothing of ours may be dropped as unknown by the SDK.
  if (exact && !isDeepStrictEqual(r.data, value)) {
    failed++;
    console.error(`FAIL ${what}: the SDK reads it as ${JSON.stringify(r.data)}`);
    return;
  }
  console.log(`ok   ${what}`);
}

if (lines.length !== 5) {
  console.error(`expected 5 lines from mcp-dump, got ${lines.length}`);
  process.exit(1);
}
const [initParams, callRequest, initialized, initResult, toolResult] = lines.map((l) => JSON.parse(l));

check('initialize params', InitializeRequestParamsSchema, initParams);
check('initialize request', InitializeRequestSchema, { method: 'initialize', params: initParams });
check('tools/call envelope', JSONRPCRequestSchema, callRequest);
check('tools/call request', CallToolRequestSchema, { method: callRequest.method, params: callRequest.params });
if (Object.keys(callRequest).join(',') !== 'jsonrpc,id,method,params') {
  failed++;
  console.error(`FAIL tools/call member order: ${Object.keys(callRequest)}`);
}
check('initialized envelope', JSONRPCNotificationSchema, initialized);
check('initialized notification', InitializedNotificationSchema, { method: initialized.method });
check('initialize result', InitializeResultSchema, initResult);
check('tool result', CallToolResultSchema, toolResult);

// The reason absent server capabilities are left out rather than written as null.
if (ServerCapabilitiesSchema.safeParse({ tools: { listChanged: false }, prompts: null }).success) {
  failed++;
  console.error('FAIL the SDK now takes a null capability; the writer could go back to nulls');
} else {
  console.log('ok   a null capability is refused by the SDK');
}

process.exit(failed ? 1 : 0);
