// The SDK's OAuth authorization server (mcpAuthRouter over the SDK's in-memory
// demo provider, with refresh and revocation added) on 127.0.0.1, port 0
// (printed on the first line). POST /mcp answers only a live bearer token.
import { randomUUID } from 'node:crypto';
import express from 'express';
import { mcpAuthRouter } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { DemoInMemoryAuthProvider } from '@modelcontextprotocol/sdk/examples/server/demoInMemoryOAuthProvider.js';

class Provider extends DemoInMemoryAuthProvider {
  constructor() {
    super();
    this.refresh = new Map();
  }
  async exchangeAuthorizationCode(client, code, verifier, redirectUri, resource) {
    const tokens = await super.exchangeAuthorizationCode(client, code, verifier, redirectUri, resource);
    const r = randomUUID();
    this.refresh.set(r, client.client_id);
    return { ...tokens, refresh_token: r };
  }
  async exchangeRefreshToken(client, refreshToken) {
    if (this.refresh.get(refreshToken) !== client.client_id) throw new Error('bad refresh token');
    const token = randomUUID();
    this.tokens.set(token, { token, clientId: client.client_id, scopes: [], expiresAt: Date.now() + 3600000, type: 'access' });
    return { access_token: token, token_type: 'bearer', expires_in: 3600 };
  }
  async revokeToken(client, request) {
    this.tokens.delete(request.token);
    this.refresh.delete(request.token);
  }
}

const provider = new Provider();
const app = express();
const server = app.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  const issuerUrl = new URL(`http://127.0.0.1:${port}/`);
  app.use(mcpAuthRouter({ provider, issuerUrl }));
  app.post('/mcp', express.json(), async (req, res) => {
    const auth = req.headers.authorization ?? '';
    try {
      await provider.verifyAccessToken(auth.replace(/^Bearer /, ''));
      res.json({ jsonrpc: '2.0', id: req.body.id, result: { ok: true } });
    } catch {
      res.status(401).json({ error: 'invalid_token' });
    }
  });
  console.log(port);
});
