// Reads {"assertion", "publicKey", "audience", "subject"} on standard input and verifies
// the assertion with jose: EdDSA signature with the raw Ed25519 public key (base64url),
// audience, issuer, subject and time. Prints the protected header and the claims as one
// JSON line, or "invalid: <reason>" and exits 1.
import { jwtVerify, importJWK } from 'jose';

const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const input = JSON.parse(Buffer.concat(chunks).toString('utf8'));
try {
  const key = await importJWK({ kty: 'OKP', crv: 'Ed25519', x: input.publicKey }, 'EdDSA');
  const { payload, protectedHeader } = await jwtVerify(input.assertion, key, {
    algorithms: ['EdDSA'],
    audience: input.audience,
    issuer: input.subject,
    subject: input.subject,
    typ: 'JWT',
    maxTokenAge: '121s',
  });
  process.stdout.write(JSON.stringify({ header: protectedHeader, claims: payload, claimOrder: Object.keys(payload) }) + '\n');
} catch (e) {
  process.stdout.write('invalid: ' + (e.code || e.message) + '\n');
  process.exit(1);
}
