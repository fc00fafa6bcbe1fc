// Signs the preview in through the sign-in screen's code route with the
// preview's fixed code.
export const demoCode = "804917";

export async function signInWithCode(page, email = "demo@brumlet.example") {
  await page.waitForSelector(".signin");
  await page.click("text=Email me a code instead");
  await page.fill("#signin-email", email);
  await page.click("button:has-text('Email me a code')");
  await page.fill(".signin-code-input", demoCode);
  await page.click("button:has-text('Sign in')");
  await page.waitForSelector(".app .sidebar");
}
